// Why a package is not trusted.
#pragma once

#include <string>

namespace trust {

enum class Problem {
    Unsigned,           // no MANIFEST.cms
    KeyringUnreadable,  // the keyring cannot be read, or holds no CA
    SignatureInvalid,   // MANIFEST.cms is no signature of MANIFEST
    SignerUntrusted,    // the signer does not chain to a CA of the keyring
    SignerExpired,      // the signer or a CA of its chain is not valid now
    NotForCodeSigning,  // the signer lacks the code-signing extended key usage
    ManifestMalformed,  // a MANIFEST line is not "<sha256>  <path>", or out of order
    PathOutside,        // a path leaves the folder (.., absolute, a link out)
    NotARegularFile,    // a listed path is a folder, fifo, device or dangling link
    FileUnreadable,     // a file or folder cannot be read
    FileMissing,        // listed, not there
    FileAltered,        // listed with another hash
    FileNotListed,      // there, not listed
};

struct Failure {
    Problem problem = Problem::SignatureInvalid;
    std::string file;    // the package file at fault, relative; empty: none
    std::string detail;  // what was found
};

// One line (no line end) saying why: "file patches/1-A.bin altered: ...".
std::string Describe(const Failure& failure);

// The report's word: "unsigned" or "invalid".
const char* StatusWord(Problem problem);

}  // namespace trust
