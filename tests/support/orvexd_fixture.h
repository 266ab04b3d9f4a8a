// A real orvexd for tests.
//
//   OrvexdProcess server(R"({"users": [...], "logicalPrinters": [...]})");
//   ASSERT_TRUE(server.running());
//   ... INIT_connect(server.address().c_str(), ...) ...
//   EXPECT_EQ(server.serverFile("/not-scsi0/persist/patchInfo"), "1-AAA\r\n9-ZZZ\r\n");
//
// The constructor writes the profile to a temporary folder, makes a state
// directory beside it, starts the orvexd binary with --listen 127.0.0.1:0 and
// waits (at most 10 s) for its "orvexd listening on ..." line; a failure is
// reported to GoogleTest and running() is false. The destructor stops the
// server (SIGTERM, SIGKILL after 5 s) and removes the temporary folder. Should
// the test binary die first, the server gets SIGTERM when the thread that
// started it ends: create the fixture on the test's own thread.
//
// A descriptor limit (soft and hard, RLIMIT_NOFILE) for the server alone
// goes after them: OrvexdProcess server(profile, {}, /*descriptorLimit=*/256).
// ORVEX_TEST_ORVEXD=PATH runs another orvexd binary (an older one, to measure
// what a fix changed).
//
// Extra command-line options go after the profile, for example TLS:
//   OrvexdProcess server(profile, {"--tls-cert", pki.serverCert(), "--tls-key", pki.serverKey()});
//   ... INIT_connect(("tls://" + server.address()).c_str(), ...) ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class OrvexdProcess {
public:
    explicit OrvexdProcess(const std::string& profileJson, std::vector<std::string> extraArgs = {},
                           int descriptorLimit = 0);
    ~OrvexdProcess();
    OrvexdProcess(const OrvexdProcess&) = delete;
    OrvexdProcess& operator=(const OrvexdProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // "127.0.0.1:PORT", the host text for the client library.
    const std::string& address() const { return address_; }
    const std::filesystem::path& stateDir() const { return stateDir_; }

    // The journal so far, one object per served call ({"call": ..., "status": ...}).
    std::vector<nlohmann::json> journalLines() const;
    // The journal lines of one call ("DL_closeSession"), in order.
    std::vector<nlohmann::json> journalCalls(const std::string& call) const;
    // The names of the calls served so far, in order, and whether one was.
    std::vector<std::string> callNames() const;
    bool called(const std::string& call) const;
    // What the server wrote on standard error so far.
    std::string stderrText() const;
    // The server's process id (-1 when it is not running).
    pid_t pid() const { return pid_; }
    // Content of a server file ("/not-scsi0/persist/patchInfo"); empty when missing.
    std::string serverFile(const std::string& serverPath) const;
    bool serverFileExists(const std::string& serverPath) const;

    // Stops the server and starts it again on the same state directory (a new port).
    bool restart();
    void stop();
    // Freezes the server's process (SIGSTOP), as a busy machine may, until
    // Resume or the end of the fixture.
    void Pause();
    void Resume();

    // Runs orvexd on a profile until it exits (for profiles it refuses):
    // returns the exit code and its standard error text.
    static int RunToExit(const std::string& profileJson, std::string* stderrText,
                         const std::vector<std::string>& extraArgs = {});

    // Where failures go: GoogleTest's ADD_FAILURE unless a QtTest binary
    // installs its own (nullptr restores the default).
    using FailureReporter = void (*)(const std::string& message);
    static void SetFailureReporter(FailureReporter reporter);

private:
    bool start();
    static void CheckSanitizerReport(const std::string& stderrText);

    std::filesystem::path tempDir_;
    std::filesystem::path stateDir_;
    std::vector<std::string> extraArgs_;
    int descriptorLimit_ = 0;
    std::string address_;
    pid_t pid_ = -1;
};
