/*
 * Supplies the orvexd profiles the suites start servers with, parsed afresh from raw literals on
 * every call so that each test may change its copy, and a SHA-256 helper that produces the same
 * lower-case hex the suites compare digests against.
 */
#include "tests/support/test_data.h"

#include <openssl/evp.h>

nlohmann::json DeliveryProfile() {
    // Each call parses again, so adding "faults" or "jobs" to the result never affects another
    // test.
    return nlohmann::json::parse(R"({
      "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
      "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]}],
      "logicalPrinters": [{"name": "S_print"}, {"name": "S_hold"}, {"name": "S_direct"},
                          {"name": "S_patch"}],
      "processing": [{"status": "spooling", "seconds": 0.05}, {"status": "ripping", "seconds": 0.1},
                     {"status": "done printing", "seconds": 0}],
      "restartSeconds": 0
    })");
}

nlohmann::json ServerFactsProfile() {
    // The "files" entries live under a different folder from PATCHFILENAME; tests rely on these
    // exact values.
    return nlohmann::json::parse(R"({
      "serverName": "Orvex-A1", "systemName": "OXR-SYS-7", "deviceName": "PressLine 900",
      "userAuthentication": true,
      "applicationKey": "5f0c2e9a7d4b41c8a6e3b9d0f1728c4e",
      "users": [{"name": "admin", "password": "secret", "groups": ["Administrators"]},
                {"name": "jane", "password": "pw", "groups": ["Operators"]}],
      "dictionary": {"XJ7_SYSTEM": {"OXRSYSVER": "2.0", "OXRSYSVERNUM": "15"}},
      "attributes": {"PCFileName": "\"X100\"", "PATCHFILENAME": "/scsi0/persist/patchInfo"},
      "files": {"/not-scsi0/persist/patchInfo": "  1-ABC \r\n\r\n\t2-DEF\n",
                "/not-scsi0/persist/product.name": "model FAMILY-X1 rev 2"},
      "logicalPrinters": [{"name": "A1_print"}, {"name": "A1_hold"},
                          {"name": "A1_patch", "hidden": true}]
    })");
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If EVP_Digest fails, length stays 0 and the result is an empty string.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: a byte 0x3c gives "3c", and a 32-byte digest gives 64 characters.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}
