/*
 * Writes a folder tree as a gzip-compressed ustar archive whose bytes depend only on the tree's
 * names, sizes, contents and executable bits, plus the given time. WriteTarGz lists the tree, puts
 * the top folder first and sorts the rest bytewise. It streams a header per entry, each file's
 * padded contents, two end blocks and record fill through GzipFile into outPath.part. The
 * temporary is renamed over outPath only once it is finished, flushed and synced. Every entry gets
 * owner root with id 0 and a mode of 0755 or 0644. ReproducibleTime supplies a fixed time taken
 * from SOURCE_DATE_EPOCH.
 */
#include "tools/pack/tarball.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/pack/files.h"

namespace orvex_pack {

namespace {

// The tar block is 512 bytes and a record is 10240. kChunk sizes both the file read buffer and the
// deflate output buffer.
constexpr size_t kBlock = 512;
constexpr size_t kRecord = 20 * kBlock;  // tar's usual blocking
constexpr size_t kChunk = 1 << 16;

// A header field: tar needs no terminator where the text fills the field, and
// the block is zeroed before.
void PutField(char* field, std::string_view text) {
    // Copies without a bound. Header checks beforehand that a name fits its 100 bytes and a prefix
    // its 155.
    std::copy(text.begin(), text.end(), field);
}

// Streams bytes through deflate into a file; gzip header without name or time.
class GzipFile {
public:
    // Finish sets started_ to false and out_ to null, so after a successful Finish the destructor
    // releases nothing a second time.
    ~GzipFile() {
        if (started_) {
            deflateEnd(&stream_);
        }
        if (out_) {
            std::fclose(out_);
        }
    }

    bool Open(const std::string& path) {
        out_ = std::fopen(path.c_str(), "wb");
        if (!out_) {
            return false;
        }
        // Zeroed zalloc, zfree and opaque make zlib use its default allocator.
        std::memset(&stream_, 0, sizeof stream_);
        // 15 + 16: a gzip wrapper; zlib writes time 0 and no name by default.
        started_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                                Z_DEFAULT_STRATEGY) == Z_OK;
        return started_;
    }

    // written_ counts uncompressed bytes, which is the tar stream's length. WriteTarGz uses it for
    // record padding.
    bool Write(const void* data, size_t length) {
        written_ += length;
        return Pump(static_cast<const uint8_t*>(data), length, Z_NO_FLUSH);
    }

    uint64_t written() const { return written_; }

    bool Finish() {
        if (!Pump(nullptr, 0, Z_FINISH)) {
            return false;
        }
        deflateEnd(&stream_);
        started_ = false;
        const bool ok = std::fflush(out_) == 0 && ::fsync(::fileno(out_)) == 0;
        const bool closed = std::fclose(out_) == 0;
        out_ = nullptr;
        return ok && closed;
    }

private:
    // For Z_NO_FLUSH, deflate is called until all input is consumed; for Z_FINISH, until the
    // stream ends. A zero-length Write, such as a pad of 0, makes one deflate call, writes nothing
    // and returns true.
    bool Pump(const uint8_t* data, size_t length, int flush) {
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(length);
        uint8_t buffer[kChunk];
        for (;;) {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            const int status = deflate(&stream_, flush);
            if (status == Z_STREAM_ERROR) {
                return false;
            }
            const size_t produced = sizeof buffer - stream_.avail_out;
            if (produced > 0 && std::fwrite(buffer, 1, produced, out_) != produced) {
                return false;
            }
            if (flush == Z_FINISH ? status == Z_STREAM_END : stream_.avail_in == 0) {
                return true;
            }
        }
    }

    FILE* out_ = nullptr;
    z_stream stream_{};
    bool started_ = false;
    uint64_t written_ = 0;
};

// width - 1 octal digits and a NUL, as ustar wants (sizes stay below 4 GiB,
// time stamps below the year 2242: they fit).
void Octal(char* field, size_t width, uint64_t value) {
    // Example: width 8 and mode 0644 give "0000644" followed by a NUL.
    field[width - 1] = '\0';
    for (size_t i = width - 1; i > 0; --i) {
        field[i - 1] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// A ustar header; false when the name does not fit.
bool Header(const std::string& name, bool folder, unsigned mode, uint64_t size, int64_t mtime,
            char block[kBlock]) {
    std::memset(block, 0, kBlock);
    std::string prefix;
    std::string rest = name;
    // rfind looks no further than index size-2, so the part after the cut is never empty. A cut at
    // 0 would leave an empty prefix, so it is refused. Example: a 130-byte name whose last '/'
    // within the limit is at 40 gives a 40-byte prefix and an 89-byte name. If that '/' were at
    // 20, the 109 bytes left would not fit.
    if (rest.size() > 100) {
        // Split at a "/" so that the prefix holds at most 155 bytes.
        const size_t cut = rest.rfind('/', std::min<size_t>(155, rest.size() - 2));
        if (cut == std::string::npos || cut == 0 || rest.size() - cut - 1 > 100) {
            return false;
        }
        prefix = rest.substr(0, cut);
        rest = rest.substr(cut + 1);
    }
    PutField(block, rest);
    Octal(block + 100, 8, mode);
    // The numeric owner and group are 0, matching the "root" names below.
    Octal(block + 108, 8, 0);
    Octal(block + 116, 8, 0);
    Octal(block + 124, 12, size);
    // A negative time is stored as 0.
    Octal(block + 136, 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
    // Type '5' is a directory and '0' a regular file.
    block[156] = folder ? '5' : '0';
    constexpr char kMagic[] = "ustar";  // with its terminator
    PutField(block + 257, std::string_view(kMagic, sizeof kMagic));
    PutField(block + 263, "00");
    PutField(block + 265, "root");
    PutField(block + 297, "root");
    PutField(block + 345, prefix);
    // The checksum is taken with its own field as blanks.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        sum += static_cast<unsigned char>(block[i]);
    }
    Octal(block + 148, 7, sum);
    block[155] = ' ';
    return true;
}

bool AppendFile(GzipFile& gz, const std::string& path, uint64_t size, std::string* error) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(kChunk);
    // Exactly the size Inspect reported is read. A short read means the file shrank or failed
    // since it was inspected.
    uint64_t left = size;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        if (std::fread(buffer.data(), 1, want, in.get()) != want) {
            *error = path + ": changed or unreadable while archived";
            return false;
        }
        if (!gz.Write(buffer.data(), want)) {
            *error = "compression failed";
            return false;
        }
        left -= want;
    }
    static const char zeros[kBlock] = {};
    // Pads the contents up to a whole block. Example: size 1000 gives 1000 % 512 = 488 and a pad
    // of 24; size 1024 gives a pad of 0.
    const size_t pad = static_cast<size_t>((kBlock - size % kBlock) % kBlock);
    return gz.Write(zeros, pad);
}

}  // namespace

int64_t ReproducibleTime() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    // A missing or empty variable, trailing characters or a negative value all give 0. Example:
    // "17x" gives 0.
    if (!epoch || !*epoch) {
        return 0;
    }
    char* end = nullptr;
    const long long value = std::strtoll(epoch, &end, 10);
    return (*end == '\0' && value >= 0) ? value : 0;
}

bool WriteTarGz(const std::string& folder, const std::string& topName, const std::string& outPath,
                int64_t mtime, std::string* error) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    if (!ListTree(folder, &files, &folders, error)) {
        return false;
    }
    // One order for folders and files alike: bytewise by name.
    struct Entry {
        std::string name;
        bool folder;
    };
    // The entry with an empty name stands for the top folder. The sort starts after it, so it
    // stays first.
    std::vector<Entry> entries{{"", true}};
    for (const std::string& f : folders) {
        entries.push_back({f, true});
    }
    for (const std::string& f : files) {
        entries.push_back({f, false});
    }
    // Folders are compared with their trailing "/", as they are archived. A folder's own entry is
    // a prefix of its contents' names, so it sorts before them. Example: "a-b" sorts before "a/"
    // because '-' is below '/'.
    auto archived = [](const Entry& e) { return e.folder ? e.name + "/" : e.name; };
    // The top folder first, then everything below it.
    std::sort(entries.begin() + 1, entries.end(),
              [&](const Entry& a, const Entry& b) { return archived(a) < archived(b); });

    const std::string temporary = outPath + ".part";
    GzipFile gz;
    bool ok = gz.Open(temporary);
    if (!ok) {
        *error = temporary + ": " + std::strerror(errno);
    }
    char block[kBlock];
    for (size_t i = 0; ok && i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const std::string name = entry.name.empty() ? topName + "/"
                                 : entry.folder     ? topName + "/" + entry.name + "/"
                                                    : topName + "/" + entry.name;
        const std::string path = entry.name.empty() ? folder : JoinPath(folder, entry.name);
        const FileFacts facts = Inspect(path);
        const uint64_t size = entry.folder ? 0 : facts.size;
        // Only the executable bit survives from the real permissions.
        const unsigned mode = entry.folder || facts.executable ? 0755 : 0644;
        if (!Header(name, entry.folder, mode, size, mtime, block)) {
            *error = name + ": the name is too long for a tar archive";
            ok = false;
        } else if (!gz.Write(block, kBlock)) {
            *error = "compression failed";
            ok = false;
        } else if (!entry.folder) {
            ok = AppendFile(gz, path, size, error);
        }
    }
    if (ok) {
        // Two zero blocks end the archive; the last record is filled up.
        std::vector<char> zeros(2 * kBlock + kRecord, 0);
        const uint64_t total = gz.written() + 2 * kBlock;
        const size_t fill = static_cast<size_t>((kRecord - total % kRecord) % kRecord);
        ok = gz.Write(zeros.data(), 2 * kBlock + fill) && gz.Finish();
        if (!ok) {
            *error = temporary + ": cannot be written";
        }
    }
    // Renamed only after Finish has flushed, synced and closed the file, so outPath never holds a
    // partial archive.
    if (ok && std::rename(temporary.c_str(), outPath.c_str()) != 0) {
        *error = outPath + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace orvex_pack
