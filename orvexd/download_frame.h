// What a download stream's reads parse into: the client's message, whose
// blocks keep their buffers from one message to the next. gRPC's own parse
// clears the message first, which frees the blocks (a oneof's member goes
// with it) and allocates them afresh for every message; at a few hundred
// MiB/s that churned the heap (glibc gave the memory back and faulted it in
// again, message after message). A frame merges a message of blocks into the
// last one's cleared list instead, so each block lands in a buffer it had
// before.
#pragma once

#include <grpcpp/impl/codegen/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/status.h>

#include "protocol/orvex.pb.h"

namespace orvexd {

struct DownloadFrame {
    orvex::protocol::DownloadClientMessage message;

    // Parses one message from what reads; false when it is not one.
    // carriesBlocks: the message has the blocks field (see CarriesBlocks).
    bool Parse(google::protobuf::io::ZeroCopyInputStream* in, bool carriesBlocks);
};

// Whether an encoded DownloadClientMessage has the blocks field; false also
// for what does not parse.
bool CarriesBlocks(google::protobuf::io::ZeroCopyInputStream* in);

}  // namespace orvexd

namespace grpc {

template <>
class SerializationTraits<orvexd::DownloadFrame> {
public:
    // Only read: the server never sends a frame.
    static Status Deserialize(ByteBuffer* buffer, orvexd::DownloadFrame* frame) {
        if (buffer == nullptr) {
            return Status(StatusCode::INTERNAL, "no payload");
        }
        bool blocks = false;
        {
            ProtoBufferReader reader(buffer);
            if (!reader.status().ok()) {
                return reader.status();
            }
            blocks = orvexd::CarriesBlocks(&reader);
        }
        bool parsed = false;
        {
            ProtoBufferReader reader(buffer);
            parsed = frame->Parse(&reader, blocks);
        }
        buffer->Clear();
        return parsed ? Status::OK : Status(StatusCode::INTERNAL, "unparsable download message");
    }
};

}  // namespace grpc
