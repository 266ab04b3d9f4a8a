/*
 * Makes throwaway certificate hierarchies by running the openssl command into a new temporary
 * folder, one process per key, request or signature, with all their output appended to openssl.log
 * there. TestPki builds two self-signed CAs, three leaf certificates signed by "ca", and an
 * encrypted copy of the server key; SigningPki builds a root with two intermediates, signers under
 * them, an unrelated CA with its own signer, and then a keyring file. Each chain of && stops at
 * the first openssl run that does not exit 0, so ok_ is true only when every step succeeded, and
 * the log is attached to the reported failure. The destructors remove the folder.
 */
#include "tests/support/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

// Passed unchanged so openssl sees the test's own environment.
extern char** environ;

namespace {

// Runs openssl with these arguments, its output into log; true on exit code 0.
bool Openssl(const std::vector<std::string>& args, const std::string& log) {
    // posix_spawnp finds "openssl" on PATH; argv[0] carries the same word.
    std::vector<std::string> words = {"openssl"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin from /dev/null keeps openssl from waiting on a prompt; stdout is opened in append mode
    // so every run adds to the same log, and stderr is duplicated onto it.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno; non-zero means no child was
    // started.
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    // A child killed by a signal counts as a failure, as does any non-zero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed CA: name.pem and name.key.
bool MakeCa(const std::string& dir, const std::string& name, const std::string& subject,
            const std::string& log) {
    // -x509 makes the request self-signed at once; -noenc leaves the key unencrypted, and the two
    // extensions mark it as a CA allowed to sign certificates and CRLs.
    return Openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc",
         "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2",
         "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        log);
}

// A certificate signed by issuer.pem with these extensions: name.pem and
// name.key. days: how long it is valid from now ("-1": it has expired).
bool MakeLeaf(const std::string& dir, const std::string& name, const std::string& subject,
              const std::string& extensions, const std::string& log,
              const std::string& issuer = "ca", const std::string& days = "2") {
    const std::string base = dir + "/" + name;
    // The extension file is written before openssl reads it through -extfile in the signing step.
    std::ofstream(base + ".ext") << extensions;
    // The second step runs only when the first made the key and request; -CAcreateserial creates
    // the issuer's serial file on its first use.
    return Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-noenc", "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject},
                   log) &&
           Openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + issuer + ".pem",
                    "-CAkey", dir + "/" + issuer + ".key", "-CAcreateserial", "-out", base + ".pem",
                    "-days", days, "-extfile", base + ".ext"},
                   log);
}

std::string MakeTempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, otherwise /tmp; an empty result tells the
    // constructors that no folder exists.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::string ReadText(const std::string& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TestPki::TestPki() {
    dir_ = MakeTempDir("orvex-pki");
    if (dir_.empty()) {
        ADD_FAILURE() << "cannot make a temporary folder for certificates";
        return;
    }
    const std::string log = dir_ + "/openssl.log";
    // Shared by the server and "elsewhere" leaves, each adding its own subjectAltName line.
    const std::string server = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    ok_ = MakeCa(dir_, "ca", "/CN=Orvex Test CA", log) &&
          MakeCa(dir_, "other-ca", "/CN=Unrelated Test CA", log) &&
          MakeLeaf(dir_, "server", "/CN=localhost",
                   server + "subjectAltName=IP:127.0.0.1,DNS:localhost\n", log) &&
          MakeLeaf(dir_, "elsewhere", "/CN=elsewhere.example",
                   server + "subjectAltName=DNS:elsewhere.example\n", log) &&
          MakeLeaf(dir_, "client", "/CN=orvex-patch",
                   "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", log) &&
          Openssl({"pkey", "-in", serverKey(), "-aes256", "-passout", "pass:not-given", "-out",
                   encryptedServerKey()},
                  log);
    if (!ok_) {
        ADD_FAILURE() << "openssl could not make the test certificates: " << ReadText(log);
    }
}

TestPki::~TestPki() {
    // An empty dir_ means MakeTempDir failed and nothing was made.
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

SigningPki::SigningPki() {
    dir_ = MakeTempDir("orvex-signing-pki");
    if (dir_.empty()) {
        ADD_FAILURE() << "cannot make a temporary folder for certificates";
        return;
    }
    const std::string log = dir_ + "/openssl.log";
    // pathlen:0 lets the intermediates sign end certificates but no further CAs.
    const std::string ca =
        "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n";
    // Code signing only; "mail-only" swaps the extended key usage for emailProtection to give a
    // signer without it.
    const std::string signer =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=codeSigning\n";
    ok_ =
        MakeCa(dir_, "root", "/O=Orvex/CN=Orvex Signing Root", log) &&
        MakeLeaf(dir_, "release-ca", "/O=Orvex/CN=Orvex Release CA", ca, log, "root") &&
        MakeLeaf(dir_, "development-ca", "/O=Orvex/CN=Orvex Development CA", ca, log, "root") &&
        MakeLeaf(dir_, "release", "/O=Orvex/CN=Orvex Release Signing", signer, log, "release-ca") &&
        MakeLeaf(dir_, "development", "/O=Orvex/CN=Orvex Development Signing", signer, log,
                 "development-ca") &&
        MakeLeaf(dir_, "expired", "/O=Orvex/CN=Orvex Expired Signing", signer, log, "release-ca",
                 "-1") &&
        MakeLeaf(dir_, "mail-only", "/O=Orvex/CN=Orvex Mail",
                 "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                 "extendedKeyUsage=emailProtection\n",
                 log, "release-ca") &&
        MakeCa(dir_, "untrusted-ca", "/O=Elsewhere/CN=Unrelated Signing CA", log) &&
        MakeLeaf(dir_, "untrusted", "/O=Elsewhere/CN=Elsewhere Signing", signer, log,
                 "untrusted-ca");
    if (ok_) {
        // Written only after every step succeeded: the untrusted CA's PEM text followed by the
        // root's, in one file.
        std::ofstream(rotationKeyring()) << ReadText(untrustedCa()) << ReadText(rootCert());
    } else {
        ADD_FAILURE() << "openssl could not make the signing certificates: " << ReadText(log);
    }
}

SigningPki::~SigningPki() {
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}
