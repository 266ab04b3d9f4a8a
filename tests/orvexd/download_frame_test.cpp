// A download stream's frame reads every message as a fresh parse would,
// while a message of blocks lands in the buffers of the last one's.
#include "orvexd/download_frame.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace pb = orvex::protocol;

bool ParseInto(orvexd::DownloadFrame* frame, const std::string& wire) {
    google::protobuf::io::ArrayInputStream scan(wire.data(), static_cast<int>(wire.size()));
    const bool blocks = orvexd::CarriesBlocks(&scan);
    google::protobuf::io::ArrayInputStream in(wire.data(), static_cast<int>(wire.size()));
    return frame->Parse(&in, blocks);
}

pb::DownloadClientMessage Blocks(std::vector<std::string> blocks) {
    pb::DownloadClientMessage m;
    auto* list = m.mutable_blocks();
    for (std::string& b : blocks) {
        list->add_block(std::move(b));
    }
    return m;
}

TEST(DownloadFrame, EveryMessageReadsAsAFreshParse) {
    pb::DownloadClientMessage open;
    open.mutable_open()->set_queue("Q");
    pb::DownloadClientMessage data;
    data.set_data("older client");
    pb::DownloadClientMessage end;
    end.mutable_end()->set_commit(true);
    // Blocks, then a field this build does not know (number 15, varint 1).
    const std::string blocksThenUnknown = Blocks({"u"}).SerializeAsString() + "\x78\x01";
    // Two blocks fields in one message: their lists add up.
    const std::string twoBlocksFields =
        Blocks({"a"}).SerializeAsString() + Blocks({"b", "c"}).SerializeAsString();
    const std::vector<std::string> wires = {
        Blocks({std::string(65536, 'x'), "second", "third"}).SerializeAsString(),
        Blocks({"one"}).SerializeAsString(),
        std::string(),  // no body at all: must not read as an empty list of blocks
        Blocks({}).SerializeAsString(),
        data.SerializeAsString(),
        Blocks({"after data"}).SerializeAsString(),
        open.SerializeAsString(),
        blocksThenUnknown,
        Blocks({"unknown fields do not pile up"}).SerializeAsString(),
        twoBlocksFields,
        Blocks({"x"}).SerializeAsString() + data.SerializeAsString(),  // the last body wins
        end.SerializeAsString(),
    };
    orvexd::DownloadFrame frame;
    for (size_t i = 0; i < wires.size(); ++i) {
        SCOPED_TRACE(i);
        pb::DownloadClientMessage fresh;
        ASSERT_TRUE(fresh.ParseFromString(wires[i]));
        ASSERT_TRUE(ParseInto(&frame, wires[i]));
        EXPECT_EQ(frame.message.body_case(), fresh.body_case());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(frame.message, fresh));
        EXPECT_EQ(frame.message.SerializeAsString(), fresh.SerializeAsString());
    }
}

TEST(DownloadFrame, BrokenMessageIsRefused) {
    // A blocks field whose length runs past the end.
    const std::string wire = std::string("\x22\x10\x0a\x05", 4) + "abc";
    pb::DownloadClientMessage fresh;
    ASSERT_FALSE(fresh.ParseFromString(wire));
    orvexd::DownloadFrame frame;
    EXPECT_FALSE(ParseInto(&frame, wire));
}

TEST(DownloadFrame, BlocksLandInTheLastMessagesBuffers) {
    orvexd::DownloadFrame frame;
    ASSERT_TRUE(ParseInto(
        &frame, Blocks({std::string(65536, 'a'), std::string(65536, 'b')}).SerializeAsString()));
    const char* first = frame.message.blocks().block(0).data();
    const char* second = frame.message.blocks().block(1).data();
    ASSERT_TRUE(ParseInto(
        &frame, Blocks({std::string(65536, 'c'), std::string(65536, 'd')}).SerializeAsString()));
    EXPECT_EQ(frame.message.blocks().block(0).data(), first);
    EXPECT_EQ(frame.message.blocks().block(1).data(), second);
    EXPECT_EQ(frame.message.blocks().block(1), std::string(65536, 'd'));
}

}  // namespace
