// orvex-pack: the patch author's tool. One command per job:
//   build MANIFEST OUTDIR, lint DIR, sign DIR, verify DIR, encrypt IN OUT,
//   hash FILE, try DIR.
// Invoked as orvex-encrypt it is the encrypt command (the older tool's name).
// Exit codes: 0 done, 1 failed (errors found, file or server trouble),
// 2 bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "orvex/version.h"
#include "tools/pack/files.h"
#include "tools/pack/findings.h"
#include "tools/pack/layout.h"
#include "tools/pack/lint.h"
#include "tools/pack/package_builder.h"
#include "tools/pack/patch_codec.h"
#include "tools/pack/rehearsal.h"
#include "tools/pack/signing.h"

namespace {

using orvex_pack::JoinPath;

// Exit codes returned by every command handler and by main. kUsage means the command line was
// wrong. kFailed covers any failure after parsing, and is also what main returns after it catches
// an exception.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One row of the command table. Find matches name against the command word. synopsis follows
// "usage: orvex-pack" both in help and in Usage errors. summary goes into the command list. help
// is printed verbatim after the synopsis line, so each help text must end with its own newline.
struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* help;  // after the synopsis line
};

// PrintList shows commands in this order. Main dispatches by comparing names, not positions, and
// sends any found name it has not matched earlier to Try, so a new row also needs its own branch
// in Main.
const Command kCommands[] = {
    {"build",
     "build MANIFEST OUTDIR [--tar FILE] [--program-dir DIR] [--force] [--sign-key KEY "
     "--sign-cert CERT [--sign-chain FILE]]",
     "make a package folder (and a .tar.gz) from a manifest",
     "Writes the package folder OUTDIR from the manifest: the program and its parser\n"
     "library, license.txt, patches.ini with SHA256 keys, config.xml when the manifest\n"
     "lists products, and the patch files (encrypted where asked). The result is\n"
     "checked as lint checks it and only then put in place. The same manifest gives\n"
     "the same bytes.\n"
     "  --tar FILE         also write a reproducible .tar.gz of the folder\n"
     "                     (time stamps from SOURCE_DATE_EPOCH, else 0)\n"
     "  --program-dir DIR  take orvex-patch, its wizard and its parser library from DIR\n"
     "                     (default: ../lib/orvex-patch beside orvex-pack)\n"
     "  --force            replace OUTDIR when it holds a package already\n"
     "  --sign-key KEY, --sign-cert CERT, --sign-chain FILE\n"
     "                     sign the package as orvex-pack sign does (MANIFEST and\n"
     "                     MANIFEST.cms; the archive differs only in MANIFEST.cms)\n"},
    {"lint", "lint DIR [--json]", "check a package folder the way the program reads it",
     "Reads the package folder DIR with the program's own readers and prints one line\n"
     "per finding, \"path:line: error|warning: text\" (line 0: the file as a whole).\n"
     "Exit code 0 when there is no error, 1 when there is.\n"
     "  --json             print one JSON object instead (doc/orvex-pack-lint.schema.json)\n"},
    {"sign", "sign DIR --key KEY --cert CERT [--chain FILE]",
     "sign a package folder: MANIFEST and its CMS signature",
     "Writes DIR/MANIFEST, the SHA-256 and path of every file of the package (the form\n"
     "sha256sum -c reads), and DIR/MANIFEST.cms, a detached CMS signature of it (DER).\n"
     "A program with a keyring delivers only packages whose signer chains to a CA of\n"
     "it and whose files are exactly those of MANIFEST. Sign last: any change to the\n"
     "folder afterwards needs a new signature.\n"
     "  --key KEY          the signer's private key (PEM; an encrypted one asks for\n"
     "                     its passphrase)\n"
     "  --cert CERT        the signer's certificate (PEM) with the code-signing\n"
     "                     extended key usage; more certificates after it travel too\n"
     "  --chain FILE       intermediate CA certificates (PEM) to include\n"},
    {"verify", "verify DIR [--keyring FILE]",
     "check a package's signature as the program does before it connects",
     "Checks DIR as the program does with a keyring: the signature, the signer's chain\n"
     "to a CA of the keyring, its validity and code-signing usage, and every file\n"
     "against MANIFEST. Prints the signer, or why the program would refuse DIR.\n"
     "Exit code 0 verified, 1 refused, 2 no keyring.\n"
     "  --keyring FILE     the CA certificates (PEM) to trust (default: ORVEX_KEYRING,\n"
     "                     else /etc/orvex-patch/keyring.pem)\n"},
    {"encrypt", "encrypt INPUT OUTPUT", "encrypt a patch file for a package (EncryptionOn=1)",
     "Writes INPUT encrypted as a package's patch file (the cipher runs both ways, so\n"
     "an encrypted INPUT comes out plain). Same as orvex-encrypt INPUT OUTPUT.\n"},
    {"hash", "hash FILE [--encrypted]", "SHA-256 of what the program sends for a patch file",
     "Prints the SHA-256 of the bytes the program sends for FILE, as patches.ini's\n"
     "SHA256 key wants it: of the file itself, or with --encrypted of its decryption.\n"},
    {"try", "try DIR [--profile FILE] [--user NAME] [--action none|restart|reboot] [--json]",
     "deliver a package to an orvexd on loopback and show what it installed",
     "Starts orvexd on 127.0.0.1 (a free port) with the profile FILE, or with a\n"
     "generic profile of a server the package fits, runs the package's program\n"
     "silently against it and prints what the server received and installed, and\n"
     "for a patch it did not install, why (the program's reason).\n"
     "Exit code 0 when every patch was installed with its SHA256, else 1.\n"
     "  --profile FILE     an orvexd profile (logs on as its first administrator)\n"
     "  --user NAME        log on as this user of the profile\n"
     "  --action ACTION    none, restart or reboot (default: the package's DefaultAction)\n"
     "  --timeout SECONDS  stop the program after this long (default 600)\n"
     "  --orvexd PATH      the orvexd to start (default: beside orvex-pack, or on PATH)\n"
     "  --keep             keep the scratch folder (server state, the program's log)\n"
     "  --json             print one JSON object instead (doc/orvex-pack-try.schema.json)\n"},
};

// Goes to stderr when no command is given (exit 2) and to stdout for help (exit 0). help and
// version have no row in kCommands, so they are printed by hand. %-9s pads each name so the
// summaries line up.
void PrintList(FILE* out) {
    std::fprintf(out,
                 "orvex-pack %s: patch packages for the Orvex Patch Downloader\n"
                 "usage: orvex-pack COMMAND [ARGUMENTS]   (orvex-pack COMMAND --help)\n\n"
                 "commands:\n",
                 ORVEX_VERSION);
    for (const Command& command : kCommands) {
        std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
    }
    std::fprintf(out, "  %-9s %s\n  %-9s %s\n", "help", "this list, or help COMMAND", "version",
                 "the version");
}

// Linear search by exact name. It returns nullptr for an unknown name, which Main reports as a
// usage error.
const Command* Find(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// Help always goes to stdout. The help text supplies the trailing newline.
void PrintHelp(const Command& command) {
    std::printf("usage: orvex-pack %s\n%s", command.synopsis, command.help);
}

// Reports a command-line problem on stderr together with the command's synopsis. It returns kUsage
// so handlers can write return Usage(...).
int Usage(const Command& command, const std::string& problem) {
    std::fprintf(stderr, "orvex-pack %s: %s\nusage: orvex-pack %s\n", command.name, problem.c_str(),
                 command.synopsis);
    return kUsage;
}

// Positional arguments and --options (with a value when listed in valued).
struct Arguments {
    // Words that are not options, in command-line order, including every word after a bare "--".
    std::vector<std::string> positional;
    // Maps the option name without its leading dashes to its value. Flags map to an empty string,
    // so callers test presence with count rather than with the value. A repeated option keeps its
    // last value.
    std::map<std::string, std::string> options;
    // Empty unless parsing stopped early. It then holds the first problem, which every caller
    // reports through Usage before looking at anything else.
    std::string problem;
};

Arguments Parse(int argc, char** argv, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags) {
    Arguments parsed;
    bool onlyPositional = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (onlyPositional || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            parsed.positional.push_back(arg);
            continue;
        }
        // A bare "--" ends option parsing. Later words are positional even when they start with
        // "--", so a file named like an option can still be passed.
        if (arg == "--") {
            onlyPositional = true;
            continue;
        }
        std::string value;
        // Splits at the first '=' only, so "--tar=a=b" gives the value "a=b".
        const size_t eq = arg.find('=');
        const bool inlineValue = eq != std::string::npos;
        if (inlineValue) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const std::string name = arg.substr(2);
        bool known = false;
        for (const std::string& v : valued) {
            if (v == name) {
                known = true;
                // Without an inline value, a valued option takes the next word whatever it is, so
                // "--tar --force" makes "--force" the tar path.
                if (!inlineValue) {
                    // A valued option given as the last word has nothing to take.
                    if (i + 1 >= argc) {
                        parsed.problem = arg + " needs a value";
                        return parsed;
                    }
                    // Pre-increment consumes the value word, so the loop does not read it again as
                    // an argument.
                    value = argv[++i];
                }
                parsed.options[name] = value;
            }
        }
        for (const std::string& f : flags) {
            // A flag written with "=value" does not match here and ends as an unknown option, so
            // "--force=1" is rejected.
            if (f == name && !inlineValue) {
                known = true;
                parsed.options[name] = "";
            }
        }
        if (!known) {
            parsed.problem = "unknown option " + arg;
            return parsed;
        }
    }
    return parsed;
}

// Scans every remaining word, even a word meant as an option's value ("--tar --help"). It runs
// before Parse, so "-h", which Parse would count as positional, still asks for help.
bool WantsHelp(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

int Build(const Command& command, int argc, char** argv) {
    const Arguments args =
        Parse(argc, argv, {"tar", "program-dir", "sign-key", "sign-cert", "sign-chain"}, {"force"});
    if (!args.problem.empty()) {
        return Usage(command, args.problem);
    }
    if (args.positional.size() != 2) {
        return Usage(command, "needs MANIFEST and OUTDIR");
    }
    orvex_pack::BuildOptions options;
    options.manifestPath = args.positional[0];
    options.outDir = args.positional[1];
    options.force = args.options.count("force") > 0;
    if (args.options.count("tar")) {
        options.tarPath = args.options.at("tar");
    }
    // Without --program-dir, the program, its wizard and its parser library come from
    // DefaultProgramFolder.
    options.programFolder = args.options.count("program-dir") ? args.options.at("program-dir")
                                                              : orvex_pack::DefaultProgramFolder();
    // A missing option yields an empty string, and later tests treat empty as "not given". An
    // explicitly empty value such as "--sign-key=" therefore counts as not given too.
    auto option = [&](const char* name) {
        const auto it = args.options.find(name);
        return it == args.options.end() ? std::string() : it->second;
    };
    options.signKey = option("sign-key");
    options.signCert = option("sign-cert");
    options.signChain = option("sign-chain");
    // Key and cert must be given together, and a chain only with them. A key alone, a cert alone,
    // or a chain without a key is a usage error.
    if (options.signKey.empty() != options.signCert.empty() ||
        (!options.signChain.empty() && options.signKey.empty())) {
        return Usage(command, "--sign-key and --sign-cert go together (--sign-chain with them)");
    }
    // BuildPackage's return value becomes the exit code.
    return orvex_pack::BuildPackage(options);
}

int Lint(const Command& command, int argc, char** argv) {
    const Arguments args = Parse(argc, argv, {}, {"json"});
    if (!args.problem.empty()) {
        return Usage(command, args.problem);
    }
    if (args.positional.size() != 1) {
        return Usage(command, "needs the package folder DIR");
    }
    // LintPackage runs with its defaults: findings name the folder as typed, and an unsigned
    // package or a stale signature counts as a finding.
    const std::vector<orvex_pack::Finding> findings = orvex_pack::LintPackage(args.positional[0]);
    // Only errors decide the exit code, so a package with warnings alone still exits 0.
    const bool failed = orvex_pack::HasErrors(findings);
    if (args.options.count("json") > 0) {
        const nlohmann::json out = {{"package", args.positional[0]},
                                    {"ok", !failed},
                                    {"findings", orvex_pack::FindingsJson(findings)}};
        // Indents by two spaces and leaves non-ASCII characters unescaped. Invalid UTF-8, for
        // example in a file name taken from the folder, is replaced rather than making dump throw.
        std::printf("%s\n",
                    out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        orvex_pack::PrintFindings(findings);
    }
    return failed ? kFailed : kDone;
}

int Sign(const Command& command, int argc, char** argv) {
    const Arguments args = Parse(argc, argv, {"key", "cert", "chain"}, {});
    if (!args.problem.empty()) {
        return Usage(command, args.problem);
    }
    if (args.positional.size() != 1) {
        return Usage(command, "needs the package folder DIR");
    }
    if (!args.options.count("key") || !args.options.count("cert")) {
        return Usage(command, "needs --key KEY and --cert CERT");
    }
    // Fields in order: folder, key, cert, chain. The chain is empty when not given.
    const orvex_pack::SignOptions options{
        args.positional[0], args.options.at("key"), args.options.at("cert"),
        args.options.count("chain") ? args.options.at("chain") : std::string()};
    orvex_pack::SignResult result;
    std::string error;
    // On failure the error text goes to stderr with exit 1. On success it prints the signer's
    // subject and the file count from result.
    if (!orvex_pack::SignPackage(options, &result, &error)) {
        std::fprintf(stderr, "orvex-pack sign: %s\n", error.c_str());
        return kFailed;
    }
    std::printf("%s: signed by %s, %zu files\n", options.folder.c_str(), result.subject.c_str(),
                result.files);
    return kDone;
}

int Verify(const Command& command, int argc, char** argv) {
    const Arguments args = Parse(argc, argv, {"keyring"}, {});
    if (!args.problem.empty()) {
        return Usage(command, args.problem);
    }
    if (args.positional.size() != 1) {
        return Usage(command, "needs the package folder DIR");
    }
    // An empty keyring path means "not given". VerifyCommand then picks the default and returns
    // the exit code itself, including 2 when it finds no keyring.
    return orvex_pack::VerifyCommand(
        args.positional[0], args.options.count("keyring") ? args.options.at("keyring") : "");
}

int Hash(const Command& command, int argc, char** argv) {
    const Arguments args = Parse(argc, argv, {}, {"encrypted"});
    if (!args.problem.empty()) {
        return Usage(command, args.problem);
    }
    if (args.positional.size() != 1) {
        return Usage(command, "needs one FILE");
    }
    const std::string& file = args.positional[0];
    // An empty string means the hash could not be made. The reason is worked out afterwards rather
    // than returned here.
    const std::string hash = orvex_pack::PlainSha256(file, args.options.count("encrypted") > 0);
    if (hash.empty()) {
        // Asks WhyUnreadable for a reason, using the same size limit as patch files. If it finds
        // none, the failure is put down to decryption under --encrypted, else to a read error.
        std::string why = orvex_pack::WhyUnreadable(file, orvex_pack::kMaxPatchFileSize);
        if (why.empty()) {
            why = args.options.count("encrypted") > 0 ? "cannot decrypt it" : "read error";
        }
        std::fprintf(stderr, "orvex-pack hash: cannot read %s: %s\n", file.c_str(), why.c_str());
        return kFailed;
    }
    // Hash, two spaces, path: the line layout that sha256sum prints.
    std::printf("%s  %s\n", hash.c_str(), file.c_str());
    return kDone;
}

int Try(const Command& command, int argc, char** argv) {
    const Arguments args =
        Parse(argc, argv, {"profile", "user", "action", "timeout", "orvexd"}, {"keep", "json"});
    if (!args.problem.empty()) {
        return Usage(command, args.problem);
    }
    if (args.positional.size() != 1) {
        return Usage(command, "needs the package folder DIR");
    }
    orvex_pack::RehearsalOptions options;
    options.packageDir = args.positional[0];
    auto option = [&](const char* name) {
        const auto it = args.options.find(name);
        return it == args.options.end() ? std::string() : it->second;
    };
    options.profilePath = option("profile");
    options.user = option("user");
    options.action = option("action");
    options.orvexd = option("orvexd");
    options.keep = args.options.count("keep") > 0;
    options.json = args.options.count("json") > 0;
    // An empty action is accepted and passed on, leaving the choice to the package's DefaultAction
    // as the help describes.
    if (!options.action.empty() && options.action != "none" && options.action != "restart" &&
        options.action != "reboot") {
        return Usage(command, "--action is none, restart or reboot");
    }
    // A timeout that is absent or empty keeps the default in RehearsalOptions.
    if (const std::string timeout = option("timeout"); !timeout.empty()) {
        char* end = nullptr;
        // strtoll in base 10 skips leading spaces and accepts a sign. The check on end rejects
        // trailing text: "600" gives 600, while "10s" and "1.5" fail. An overflowing value is
        // clamped to LLONG_MAX, which the upper bound also rejects.
        const long long seconds = std::strtoll(timeout.c_str(), &end, 10);
        if (*end != '\0' || seconds <= 0 || seconds > 86400) {
            return Usage(command, "--timeout takes seconds, 1 to 86400");
        }
        options.timeoutSeconds = seconds;
    }
    return orvex_pack::Rehearse(options);
}

int Main(int argc, char** argv) {
    // argc can be 0, in which case there is no argv[0] to name the program.
    const std::string self = argc > 0 ? orvex_pack::BaseName(argv[0]) : "orvex-pack";
    // The base name of argv[0] is checked before any command word, so a copy or link named
    // orvex-encrypt hands all its arguments to EncryptCommand.
    if (self == "orvex-encrypt") {
        return orvex_pack::EncryptCommand(argc, argv, "orvex-encrypt",
                                          "orvex-encrypt INPUT OUTPUT");
    }
    if (argc < 2) {
        PrintList(stderr);
        return kUsage;
    }
    const std::string name = argv[1];
    // "help COMMAND" shows that command's help. "help" alone shows the list on stdout with exit 0,
    // unlike a bare orvex-pack, which exits 2.
    if (name == "help" || name == "--help" || name == "-h") {
        if (argc >= 3) {
            if (const Command* command = Find(argv[2])) {
                PrintHelp(*command);
                return kDone;
            }
            std::fprintf(stderr, "orvex-pack: no command %s\n", argv[2]);
            return kUsage;
        }
        PrintList(stdout);
        return kDone;
    }
    if (name == "version" || name == "--version") {
        std::printf("orvex-pack %s\n", ORVEX_VERSION);
        return kDone;
    }
    const Command* command = Find(name);
    if (!command) {
        std::fprintf(stderr, "orvex-pack: no command %s (orvex-pack help lists them)\n",
                     name.c_str());
        return kUsage;
    }
    // Handlers see only the words after the program name and the command word.
    int rest = argc - 2;
    char** restArgs = argv + 2;
    // The help check comes before any parsing, so "--help" wins even over a command line that
    // would otherwise be a usage error.
    if (WantsHelp(rest, restArgs)) {
        PrintHelp(*command);
        return kDone;
    }
    if (name == "build") {
        return Build(*command, rest, restArgs);
    }
    if (name == "lint") {
        return Lint(*command, rest, restArgs);
    }
    // EncryptCommand does its own argument handling instead of using Parse. Since WantsHelp has
    // already run, "orvex-pack encrypt --help" still shows the table's help.
    if (name == "encrypt") {
        // The same command line as orvex-encrypt, after the command word.
        return orvex_pack::EncryptCommand(argc - 1, argv + 1, "orvex-pack encrypt",
                                          "orvex-pack encrypt INPUT OUTPUT");
    }
    if (name == "hash") {
        return Hash(*command, rest, restArgs);
    }
    if (name == "sign") {
        return Sign(*command, rest, restArgs);
    }
    if (name == "verify") {
        return Verify(*command, rest, restArgs);
    }
    // Every name in kCommands not matched above ends here, and "try" is the only one left.
    return Try(*command, rest, restArgs);
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever a library throws ends in a message, not in std::terminate.
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        // Both catch branches fall through to return kFailed, so an exception exits 1 like any
        // other failure.
        std::fprintf(stderr, "orvex-pack: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "orvex-pack: unexpected failure\n");
    }
    return kFailed;
}
