#include "catalogue/patch_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/catalogue/catalogue_fixture.h"

namespace {

using Products = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Case {
    const char* name;
    const char* xml;
    int result;
    Products products;
    const char* out;
};

const Case kCases[] = {
    {"PrerequisitesInOrder",
     "<config><product ID='A'><prerequisites type='array'>"
     "<prerequisite ID='P1'/><prerequisite ID='P2'/></prerequisites></product></config>",
     0,
     {{"A", {"P1", "P2"}}},
     "Family Product ID  : A\nPrereq ID  : P1\nPrereq ID  : P2\n"},
    {"ContainerNotArrayIgnored",
     "<config><product ID='A'><prerequisites type='list'>"
     "<prerequisite ID='P1'/></prerequisites></product></config>",
     0,
     {{"A", {}}},
     "Family Product ID  : A\n"},
    {"ContainerWithoutTypeIgnored",
     "<config><product ID='A'><prerequisites><prerequisite ID='P1'/></prerequisites>"
     "</product></config>",
     0,
     {{"A", {}}},
     "Family Product ID  : A\n"},
    {"ArrayInCapitals",
     "<config><product ID='A'><prerequisites type='ARRAY'>"
     "<prerequisite ID='P1'/></prerequisites></product></config>",
     0,
     {{"A", {"P1"}}},
     "Family Product ID  : A\nPrereq ID  : P1\n"},
    {"UpperCaseNames",
     "<CONFIG><PRODUCT id='A'><PREREQUISITES TYPE='array'>"
     "<PREREQUISITE Id='P1'/></PREREQUISITES></PRODUCT></CONFIG>",
     0,
     {{"A", {"P1"}}},
     "Family Product ID  : A\nPrereq ID  : P1\n"},
    {"NestedProductNotRead",
     "<config><group><product ID='A'/></group><product ID='B'/></config>",
     0,
     {{"B", {}}},
     "Family Product ID  : B\n"},
    {"ObsoletesReportedNotStored",
     "<config><product ID='A'><obsoletes type='array'><obsolete ID='O1'/></obsoletes>"
     "<obsolete ID='O2'/></product></config>",
     0,
     {{"A", {}}},
     "Family Product ID  : A\nObsolete ID  : O1\nObsolete ID  : O2\n"},
    {"PrerequisiteInsideObsoletesCounts",
     "<config><product ID='A'><obsoletes type='array'><prerequisite ID='P1'/></obsoletes>"
     "<prerequisite ID='P2'/></product></config>",
     0,
     {{"A", {"P1", "P2"}}},
     "Family Product ID  : A\nPrereq ID  : P1\nPrereq ID  : P2\n"},
    {"NestedArraysAreWalked",
     "<config><product ID='A'><prerequisites type='array'><obsoletes type='array'>"
     "<prerequisite ID='P1'/></obsoletes></prerequisites></product></config>",
     0,
     {{"A", {"P1"}}},
     "Family Product ID  : A\nPrereq ID  : P1\n"},
    {"ProductWithoutId", "<config><product/></config>", 0, {{"", {}}}, ""},
    {"ValuesUntrimmed",
     "<c><product ID=' A '/></c>",
     0,
     {{" A ", {}}},
     "Family Product ID  :  A \n"},
    {"TwoProducts",
     "<c>text<!-- note --><product ID='A'/>\n<product ID='B'/></c>",
     0,
     {{"A", {}}, {"B", {}}},
     "Family Product ID  : A\nFamily Product ID  : B\n"},
    {"NoProducts", "<config><other/></config>", 0, {}, ""},
    {"EmptyRoot", "<config/>", 1, {}, ""},
    {"NotWellFormed", "<config><product ID='A'><prerequisite ID='P1'/></config>", 1, {}, ""},
    {"NotXmlAtAll", "just some text", 1, {}, ""},
    {"EmptyFile", "", 1, {}, ""},
};

class PatchDescriptorTest : public CatalogueTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PatchDescriptorTest, ReadsProducts) {
    const Case& c = GetParam();
    Write("config.xml", c.xml);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = ReadPatchDescriptor(folder_ + "config.xml", *context_);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    Products products;
    for (const ProductEntry& entry : context_->descriptorProducts) {
        products.emplace_back(entry.familyProductId, entry.prerequisiteIds);
    }
    EXPECT_EQ(products, c.products);
    EXPECT_EQ(out, c.out);
    // A broken document says why on one line of standard error.
    const bool broken =
        c.result == 1 && std::string(c.xml).size() > 0 && std::string(c.name) != "EmptyRoot";
    if (broken) {
        EXPECT_NE(err.find("is not well-formed"), std::string::npos) << err;
    }
    EXPECT_EQ(LogText(), "") << "nothing of the descriptor goes to the log";
}

INSTANTIATE_TEST_SUITE_P(Table, PatchDescriptorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CatalogueTest, DescriptorAppendsAndNeverRemoves) {
    Write("config.xml", "<c><product ID='A'/></c>");
    testing::internal::CaptureStdout();
    ReadPatchDescriptor(folder_ + "config.xml", *context_);
    ReadPatchDescriptor(folder_ + "config.xml", *context_);
    Write("config.xml", "<c><product ID='A'>");
    testing::internal::CaptureStderr();
    ReadPatchDescriptor(folder_ + "config.xml", *context_);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(context_->descriptorProducts.size(), 2u);
}

TEST_F(CatalogueTest, MissingDescriptorFileIsReportedNotThrown) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadPatchDescriptor(folder_ + "absent.xml", *context_), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(context_->descriptorProducts.empty());
}

}  // namespace
