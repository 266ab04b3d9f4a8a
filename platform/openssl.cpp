/*
 * Drains OpenSSL's error queue and describes only its last entry, so the next failure is reported
 * from an empty queue.
 */
#include "platform/openssl.h"

#include <openssl/err.h>

namespace platform::openssl {

std::string LastError() {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) {
        last = code;
    }
    if (last == 0) {
        return "no detail";
    }
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(last));
}

}  // namespace platform::openssl
