/*
 * Runs ReadPatchDescriptor over a table of small XML documents and checks four things together:
 * the returned code, the products appended to the context's descriptorProducts, the exact text on
 * standard output, and an empty log file. Each table row becomes its own named test on the
 * CatalogueTest fixture, so every row gets a fresh temporary folder, the linked parser library and
 * a new context. Separate tests check that reads only append, that a missing file is reported,
 * that doubled containers stay cheap, and, through an inotify watch, that no file outside the
 * document is opened.
 */
#include "catalogue/patch_descriptor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/catalogue/catalogue_fixture.h"

using catalogue::ReadPatchDescriptor;
using core::Code;
using core::ProductEntry;

namespace {

using Products = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A product whose one prerequisite sits inside `depth` nested array containers.
std::string Nested(int depth, const std::string& containerAttributes = "type='array'") {
    std::string xml = "<config><product ID='A'>";
    // With depth 2 this gives <config><product ID='A'><prerequisites type='array'><prerequisites
    // type='array'><prerequisite ID='P'/></prerequisites></prerequisites></product></config>. The
    // closing loop mirrors the opening one, so the document is well-formed at any depth.
    for (int i = 0; i < depth; ++i) {
        xml += "<prerequisites " + containerAttributes + ">";
    }
    xml += "<prerequisite ID='P'/>";
    for (int i = 0; i < depth; ++i) {
        xml += "</prerequisites>";
    }
    return xml + "</product></config>";
}

// Nine levels of ten references each: a billion "lol"s once expanded.
std::string Laughs() {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    std::string previous = "lol";
    // Each level's value holds ten references to the previous name, so lol1 expands to 10 "lol"s,
    // lol2 to 100, and lol9 to 10^9. The document uses only lol9, in an attribute, so the read can
    // finish only if the parser bounds the expansion.
    for (int level = 1; level <= 9; ++level) {
        std::string value;
        for (int i = 0; i < 10; ++i) {
            value += "&" + previous + ";";
        }
        // The name changes only after value is built from the old name, so lolN refers to
        // lol(N-1), and lol1 refers to the plain lol entity.
        previous = "lol" + std::to_string(level);
        xml.append(" <!ENTITY ").append(previous).append(" \"").append(value).append("\">\n");
    }
    return xml + "]>\n<lolz><product ID=\"&lol9;\"/></lolz>\n";
}

// result is the expected Code (0 read, 1 refused). products lists the expected (id, prerequisites)
// pairs in order. out is the exact standard output.
struct Case {
    const char* name;
    std::string xml;
    int result;
    Products products;
    const char* out;
    const char* complaint = "is not well-formed";  // on standard error when refused
};

// Depth counts the root and the product: Nested(61) puts the prerequisite at depth 64 and is read.
// Nested(62) reaches 65 and is refused as not well-formed. Nested(100000) is refused with "too
// large" instead. ProductWithoutId yields an entry with an empty id but prints nothing.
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
    // Root, product and 61 containers: the prerequisite is at depth 64.
    {"NestedToTheLimit", Nested(61), 0, {{"A", {"P"}}}, "Family Product ID  : A\nPrereq ID  : P\n"},
    {"NestedBeyondTheLimit", Nested(62), 1, {}, ""},
    {"NestedHundredThousand", Nested(100000), 1, {}, "", "too large"},
    // Two "type" attributes say "array": the container is still read once.
    {"ContainerReadOnce",
     "<c><product ID='A'><prerequisites type='array' TYPE='Array'><prerequisite ID='P1'/>"
     "</prerequisites></product></c>",
     0,
     {{"A", {"P1"}}},
     "Family Product ID  : A\nPrereq ID  : P1\n"},
    {"InternalEntityExpanded",
     "<!DOCTYPE c [<!ENTITY fam \"FAM-9\">]><c><product ID='&fam;'/></c>",
     0,
     {{"FAM-9", {}}},
     "Family Product ID  : FAM-9\n"},
    {"EntityExpansionBounded", Laughs(), 1, {}, ""},
    {"ControlCharactersEscapedInReports",
     "<c><product ID='A&#10;Family Product ID  : B'><prerequisite ID='P&#13;&#9;'/></product></c>",
     0,
     {{"A\nFamily Product ID  : B", {"P\r\t"}}},
     "Family Product ID  : A\\nFamily Product ID  : B\nPrereq ID  : P\\r\\x09\n"},
};

// Gives each kCases row the fixture's own folder and context through gtest's parameter interface.
class PatchDescriptorTest : public CatalogueTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PatchDescriptorTest, ReadsProducts) {
    const Case& c = GetParam();
    Write("config.xml", c.xml);
    // Both streams are captured before the call: product lines go to standard output and the
    // refusal reason to standard error.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = Code(ReadPatchDescriptor(folder_ + "config.xml", *context_));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    Products products;
    // Flattening entries into (id, prerequisites) pairs lets the whole list, order included, be
    // compared in one EXPECT_EQ.
    for (const ProductEntry& entry : context_->descriptorProducts) {
        products.emplace_back(entry.familyProductId, entry.prerequisiteIds);
    }
    EXPECT_EQ(products, c.products);
    EXPECT_EQ(out, c.out);
    // A broken document says why on one line of standard error.
    const bool broken = c.result == 1 && !c.xml.empty() && std::string(c.name) != "EmptyRoot";
    if (broken) {
        EXPECT_NE(err.find(c.complaint), std::string::npos) << err;
    }
    EXPECT_EQ(LogText(), "") << "nothing of the descriptor goes to the log";
}

// Row names become test names, so they must stay unique and made only of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, PatchDescriptorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CatalogueTest, DescriptorAppendsAndNeverRemoves) {
    // Two reads of the same one-product file leave two entries. A third read of a broken document
    // leaves both in place.
    Write("config.xml", "<c><product ID='A'/></c>");
    testing::internal::CaptureStdout();
    static_cast<void>(ReadPatchDescriptor(folder_ + "config.xml", *context_));
    static_cast<void>(ReadPatchDescriptor(folder_ + "config.xml", *context_));
    Write("config.xml", "<c><product ID='A'>");
    // Standard error is captured only around the broken read, the only one expected to complain.
    testing::internal::CaptureStderr();
    static_cast<void>(ReadPatchDescriptor(folder_ + "config.xml", *context_));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(context_->descriptorProducts.size(), 2u);
}

TEST_F(CatalogueTest, MissingDescriptorFileIsReportedNotThrown) {
    testing::internal::CaptureStderr();
    // The missing file gives Code 1 and a message on standard error. Nothing is added, and nothing
    // escapes the call as an exception.
    EXPECT_EQ(Code(ReadPatchDescriptor(folder_ + "absent.xml", *context_)), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(context_->descriptorProducts.empty());
}

// Ten nested containers with two matching "type" attributes each were once
// read 2^50 times over.
TEST_F(CatalogueTest, DoubledContainersDoNotMultiplyTheWork) {
    // Each of the fifty containers has two attributes that both match "type" in any case and say
    // "array". Work doubling per level would never finish, so a quick single P shows each
    // container is walked once.
    Write("config.xml", Nested(50, "type='array' Type='array'"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Code(ReadPatchDescriptor(folder_ + "config.xml", *context_)), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(context_->descriptorProducts.size(), 1u);
    EXPECT_EQ(context_->descriptorProducts[0].prerequisiteIds, (std::vector<std::string>{"P"}));
}

// No DTD or entity outside the document is ever opened, whatever the
// document declares: the files stand in for a server the document names.
TEST_F(CatalogueTest, NothingOutsideTheDescriptorIsRead) {
    // Every external target sits in outside/, the only folder the watch below observes.
    const std::string outside = folder_ + "outside/";
    std::filesystem::create_directory(outside);
    Write("outside/ext.dtd", "<!ATTLIST product ID CDATA 'FROM-DTD'>");
    Write("outside/secret.xml", "<product ID='LEAKED'/>");
    Write("outside/secret.txt", "password=hunter2");
    // The parameter entity all declares an entity send whose system id embeds the text of %file;
    // under outside/sink. Following it would mean opening secret.txt.
    Write("outside/evil.dtd",
          "<!ENTITY % all \"<!ENTITY send SYSTEM 'file://" + outside + "sink/%file;'>\">%all;");
    const std::string url = "file://" + outside;
    struct Case {
        const char* name;
        std::string xml;
        int result;
        Products products;
    };
    // A document that only names a DTD is still read, and its product's ID stays empty, so no
    // default from ext.dtd is applied. A document that uses an external entity in its content is
    // refused.
    const Case cases[] = {
        {"external DTD",
         "<!DOCTYPE config SYSTEM '" + url + "ext.dtd'><config><product/></config>",
         0,
         {{"", {}}}},
        {"relative DTD",
         "<!DOCTYPE config SYSTEM 'outside/ext.dtd'><config><product/></config>",
         0,
         {{"", {}}}},
        {"public DTD",
         "<!DOCTYPE config PUBLIC '-//X//DTD X//EN' '" + url +
             "ext.dtd'><config><product/></config>",
         0,
         {{"", {}}}},
        {"external entity",
         "<!DOCTYPE config [<!ENTITY ext SYSTEM '" + url +
             "secret.xml'>]>"
             "<config><product ID='A'/>&ext;</config>",
         1,
         {}},
        {"relative entity",
         "<!DOCTYPE config [<!ENTITY ext SYSTEM 'outside/secret.xml'>]><config>&ext;</config>",
         1,
         {}},
        {"parameter entities",
         "<!DOCTYPE config [<!ENTITY % file SYSTEM '" + url +
             "secret.txt'>"
             "<!ENTITY % dtd SYSTEM '" +
             url + "evil.dtd'>%dtd;]><config>&send;</config>",
         1,
         {}},
    };
    for (const Case& c : cases) {
        Write("config.xml", c.xml);
        // Cleared for each case because the reader only appends.
        context_->descriptorProducts.clear();
        // The watch starts after the files in outside/ were written, so only opens made during
        // this case's read are reported.
        OpenWatch watch(outside);
        ASSERT_TRUE(watch.ok());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Code(ReadPatchDescriptor(folder_ + "config.xml", *context_)), c.result) << c.name;
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        Products products;
        for (const ProductEntry& entry : context_->descriptorProducts) {
            products.emplace_back(entry.familyProductId, entry.prerequisiteIds);
        }
        EXPECT_EQ(products, c.products) << c.name;
        // An empty event list means no file in outside/ was opened or read, whatever the result
        // code.
        EXPECT_EQ(watch.Opened(), std::vector<std::string>{}) << c.name;
    }
}

}  // namespace
