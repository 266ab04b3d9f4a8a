// The patch file reader against files encrypted by the openssl command, made
// independently of our own cipher code.
#include "transfer/patch_file.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/transfer/temp_folder.h"
#include "transfer/rc4_cipher.h"

using core::Code;
using core::Status;
using transfer::ClosePatchFile;
using transfer::OpenedPatchFile;
using transfer::OpenPatchFile;
using transfer::PatchFileHandle;
using transfer::ReadPatchFile;

namespace {

// Everything a test needs: plain files and their openssl-encrypted twins.
class PatchFiles : public ::testing::Test {
protected:
    // Runs once for the whole suite. The key is the first 32 hex characters of openssl's MD5 of
    // the phrase file; -r puts the digest at the start of the line. Each of the sizes 0, 13, 65536
    // and 100000 then gets a pattern file seeded with its size and an RC4 copy made by the openssl
    // command.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempFolder>();
        const std::string phrase = folder_->Write("phrase", "SealBufferTimer^7 ");
        const std::string digestFile = folder_->path("digest");
        ASSERT_EQ(std::system(("openssl dgst -md5 -r " + phrase + " > " + digestFile).c_str()), 0);
        keyHex_ = ReadBytes(digestFile).substr(0, 32);
        ASSERT_EQ(keyHex_.size(), 32u);
        for (size_t size : {0u, 13u, 65536u, 100000u}) {
            const std::string name = std::to_string(size);
            folder_->Write(name + ".plain", PatternBytes(size, static_cast<uint32_t>(size)));
            ASSERT_EQ(std::system(OpensslEncrypt(folder_->path(name + ".plain"),
                                                 folder_->path(name + ".enc"))
                                      .c_str()),
                      0);
        }
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // RC4 lives in OpenSSL's legacy provider, and listing default as well keeps the other
    // algorithms. With -K and -nosalt the key is used directly and no salt header is written, so
    // the output is as long as the input.
    static std::string OpensslEncrypt(const std::string& in, const std::string& out) {
        return "openssl enc -rc4 -nosalt -K " + keyHex_ +
               " -provider legacy -provider default -in " + in + " -out " + out;
    }
    static std::string Plain(size_t size) { return folder_->path(std::to_string(size) + ".plain"); }
    static std::string Encrypted(size_t size) {
        return folder_->path(std::to_string(size) + ".enc");
    }

    // status stays -1 until an open is tried, size is what OpenPatchFile reported, and endOfFile
    // holds the flag from the last read.
    struct ReadResult {
        int status = -1;
        uint32_t size = 0;
        std::string bytes;
        std::vector<int32_t> lengths;  // every read's length, the final 0 included
        int32_t endOfFile = 0;
    };

    // Opens, reads with the given request until length 0 (or an error), closes.
    static ReadResult ReadAll(const std::string& path, int32_t encrypted, int32_t request) {
        ReadResult result;
        tl::expected<OpenedPatchFile, Status> opened = OpenPatchFile(encrypted, path.c_str());
        // A successful open maps to code 0, so success and failure go through one comparison.
        result.status = Code(opened ? Status::Success : opened.error());
        if (result.status != 0) {
            return result;
        }
        result.size = opened->size;
        std::unique_ptr<PatchFileHandle> handle = std::move(opened->handle);
        std::vector<uint8_t> buffer(static_cast<size_t>(request));
        // The guard caps the loop so a reader that never returns 0 cannot hang the test. The worst
        // case, 100000 bytes read 8 at a time, takes 12501 reads including the final 0.
        for (int guard = 0; guard < 200000; ++guard) {
            int32_t length = request;
            result.status =
                Code(ReadPatchFile(handle.get(), buffer.data(), &length, &result.endOfFile));
            if (result.status != 0) {
                break;
            }
            result.lengths.push_back(length);
            // The zero length is recorded in lengths but adds no bytes.
            if (length == 0) {
                break;
            }
            result.bytes.append(reinterpret_cast<const char*>(buffer.data()),
                                static_cast<size_t>(length));
        }
        // The handle is also closed after a read error, and the close itself must give 0.
        EXPECT_EQ(Code(ClosePatchFile(std::move(handle))), 0);
        return result;
    }

    static std::unique_ptr<TempFolder> folder_;
    static std::string keyHex_;
};

// These statics are filled by SetUpTestSuite, and TearDownTestSuite deletes the folder.
std::unique_ptr<TempFolder> PatchFiles::folder_;
std::string PatchFiles::keyHex_;

// Hex-encodes the key that Rc4Cipher::Create holds and requires it to equal the openssl digest, so
// the reader and the openssl command share one key.
TEST_F(PatchFiles, KeyIsTheDigestOfThePassPhrase) {
    auto cipher = transfer::rc4::Rc4Cipher::Create();
    ASSERT_TRUE(cipher);
    std::string hex;
    for (uint8_t b : cipher->key()) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, keyHex_);
}

TEST_F(PatchFiles, EveryFileReadsBackExactlyInBlocksOf65536) {
    struct Case {
        size_t size;
        std::vector<int32_t> lengths;
    };
    // 100000 = 65536 + 34464, so a 65536-byte request gives two blocks and then 0, while an empty
    // file gives only 0. Each plain file is read with flag 0 and each encrypted one with flags 1
    // and 2. Every read must return the plaintext and end with endOfFile set to 1.
    const std::vector<Case> cases = {
        {0, {0}}, {13, {13, 0}}, {65536, {65536, 0}}, {100000, {65536, 34464, 0}}};
    for (const Case& c : cases) {
        const std::string expected = ReadBytes(Plain(c.size));
        for (int32_t flag : {0, 1, 2}) {  // any nonzero flag decrypts
            SCOPED_TRACE("size " + std::to_string(c.size) + " flag " + std::to_string(flag));
            const ReadResult r = ReadAll(flag ? Encrypted(c.size) : Plain(c.size), flag, 65536);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.size, c.size);
            EXPECT_TRUE(r.bytes == expected);
            EXPECT_EQ(r.lengths, c.lengths);
            EXPECT_EQ(r.endOfFile, 1);
        }
    }
}

TEST_F(PatchFiles, SamePlaintextWhateverTheBlockSize) {
    const std::string expected = ReadBytes(Plain(100000));
    // Every request size must give the same plaintext, including 200000, which is larger than the
    // file. A request of 13 gets only 8 bytes on its first encrypted read.
    for (int32_t request : {8, 13, 1000, 65536, 200000}) {
        SCOPED_TRACE(request);
        const ReadResult r = ReadAll(Encrypted(100000), 1, request);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.bytes == expected);
        if (request == 13) {
            EXPECT_EQ(r.lengths.front(), 8);
        }
    }
}

TEST_F(PatchFiles, EncryptedRequestBelowEightFails) {
    tl::expected<OpenedPatchFile, Status> opened = OpenPatchFile(1, Encrypted(13).c_str());
    ASSERT_TRUE(opened);
    std::unique_ptr<PatchFileHandle> handle = std::move(opened->handle);
    uint8_t buffer[16];
    // Seven is below the eight-byte minimum for encrypted reads: the call gives 1, sets length to
    // 0 and leaves endOfFile at 0.
    int32_t length = 7;
    int32_t endOfFile = 0;
    EXPECT_EQ(Code(ReadPatchFile(handle.get(), buffer, &length, &endOfFile)), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(endOfFile, 0);
    // A plain file takes any positive request.
    opened = OpenPatchFile(0, Plain(13).c_str());
    ASSERT_TRUE(opened);
    std::unique_ptr<PatchFileHandle> plain = std::move(opened->handle);
    length = 7;
    EXPECT_EQ(Code(ReadPatchFile(plain.get(), buffer, &length, &endOfFile)), 0);
    EXPECT_EQ(length, 7);
}

TEST_F(PatchFiles, MissingOrUnusablePathGivesOneAndNoHandle) {
    // A file that does not exist, and the path made from an empty name, must both fail with code 1
    // under either flag.
    const std::vector<std::string> paths = {folder_->path("absent.bin"), folder_->path("")};
    for (const std::string& path : paths) {
        for (int32_t flag : {0, 1}) {
            SCOPED_TRACE(path + " flag " + std::to_string(flag));
            const tl::expected<OpenedPatchFile, Status> opened = OpenPatchFile(flag, path.c_str());
            ASSERT_FALSE(opened);
            EXPECT_EQ(Code(opened.error()), 1);
        }
    }
}

TEST_F(PatchFiles, MissingArgumentsGiveFour) {
    // A null path gives 4. On a good handle, a zero or negative length, a null buffer or a null
    // end-of-file pointer each give 4, and so does closing a null handle.
    const tl::expected<OpenedPatchFile, Status> none = OpenPatchFile(0, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(Code(none.error()), 4);
    tl::expected<OpenedPatchFile, Status> opened = OpenPatchFile(0, Plain(13).c_str());
    ASSERT_TRUE(opened);
    std::unique_ptr<PatchFileHandle> handle = std::move(opened->handle);
    uint8_t buffer[8];
    int32_t length = 0;
    int32_t endOfFile = 0;
    EXPECT_EQ(Code(ReadPatchFile(handle.get(), buffer, &length, &endOfFile)), 4);
    length = -8;
    EXPECT_EQ(Code(ReadPatchFile(handle.get(), buffer, &length, &endOfFile)), 4);
    length = 8;
    EXPECT_EQ(Code(ReadPatchFile(handle.get(), nullptr, &length, &endOfFile)), 4);
    EXPECT_EQ(Code(ReadPatchFile(handle.get(), buffer, &length, nullptr)), 4);
    EXPECT_EQ(Code(ClosePatchFile(std::move(handle))), 0);
    EXPECT_EQ(Code(ClosePatchFile(nullptr)), 4);
}

TEST_F(PatchFiles, WithoutTheLegacyProviderAnEncryptedOpenFails) {
    const char* previous = std::getenv("OPENSSL_MODULES");
    // The value is copied because the pointer from getenv may not stay valid after setenv.
    const std::string saved = previous ? previous : "";
    ::setenv("OPENSSL_MODULES", folder_->path("no-modules").c_str(), 1);
    const auto code = [](const tl::expected<OpenedPatchFile, Status>& opened) {
        return Code(opened ? Status::Success : opened.error());
    };
    const int encrypted = code(OpenPatchFile(1, Encrypted(13).c_str()));
    const int plain = code(OpenPatchFile(0, Plain(13).c_str()));
    // The old value is put back, or the variable removed if it was unset, before any check, so the
    // rest of the suite runs as before.
    if (previous) {
        ::setenv("OPENSSL_MODULES", saved.c_str(), 1);
    } else {
        ::unsetenv("OPENSSL_MODULES");
    }
    // Only the encrypted open fails, with 1; the plain open does not depend on the provider.
    EXPECT_EQ(encrypted, 1);
    EXPECT_EQ(plain, 0);
}

#ifdef ORVEX_ENCRYPT_BINARY
TEST_F(PatchFiles, EncryptToolMatchesOpenssl) {
    // orvex-encrypt's output for the 100000-byte file must match openssl's byte for byte.
    const std::string out = folder_->path("tool.enc");
    ASSERT_EQ(
        std::system((std::string(ORVEX_ENCRYPT_BINARY) + " " + Plain(100000) + " " + out).c_str()),
        0);
    EXPECT_TRUE(ReadBytes(out) == ReadBytes(Encrypted(100000)));
    // A missing input fails and leaves nothing behind.
    const std::string none = folder_->path("none.enc");
    // stderr is discarded. A missing input must give a nonzero exit and leave neither the output
    // file nor its .part file.
    EXPECT_NE(std::system((std::string(ORVEX_ENCRYPT_BINARY) + " " + folder_->path("absent") + " " +
                           none + " 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_FALSE(std::filesystem::exists(none));
    EXPECT_FALSE(std::filesystem::exists(none + ".part"));
}
#endif

}  // namespace
