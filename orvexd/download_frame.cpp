#include "orvexd/download_frame.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace orvexd {

namespace {

using google::protobuf::internal::WireFormatLite;
constexpr int kBlocksField = orvex::protocol::DownloadClientMessage::kBlocksFieldNumber;

}  // namespace

bool CarriesBlocks(google::protobuf::io::ZeroCopyInputStream* in) {
    google::protobuf::io::CodedInputStream coded(in);
    // Skipping a field only steps over its bytes; nothing is copied.
    while (const uint32_t tag = coded.ReadTag()) {
        if (WireFormatLite::GetTagFieldNumber(tag) == kBlocksField) {
            return true;
        }
        if (!WireFormatLite::SkipField(&coded, tag)) {
            return false;
        }
    }
    return false;
}

bool DownloadFrame::Parse(google::protobuf::io::ZeroCopyInputStream* in, bool carriesBlocks) {
    if (!carriesBlocks) {
        return message.ParseFromZeroCopyStream(in);
    }
    // Merging into a message that holds nothing but an empty list of blocks
    // reads as parsing afresh; the list keeps the strings it cleared, and
    // the parse fills them in place.
    orvex::protocol::DownloadBlocks* blocks = message.mutable_blocks();
    blocks->Clear();
    message.GetReflection()->MutableUnknownFields(&message)->Clear();
    google::protobuf::io::CodedInputStream coded(in);
    return message.MergeFromCodedStream(&coded) && coded.ConsumedEntireMessage();
}

}  // namespace orvexd
