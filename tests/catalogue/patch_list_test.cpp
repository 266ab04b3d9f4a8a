/*
 * Checks ReadPatchInfo, which reads patches.ini from the context's package folder into
 * context.catalogue and returns 1 when the list is accepted and 0 when it is refused. Each test
 * writes the list, and sometimes config.xml, into the fixture's folder, calls the reader, then
 * inspects the records and the context-wide fields defaultAction, productId and oxrSystem. Some
 * tests also check the appended descriptor products, standard output, the log or inotify events.
 * The reader also reads config.xml through the parser library linked into the folder, so removing
 * that link or breaking the XML decides the outcome for the whole list.
 */
#include "catalogue/patch_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/catalogue/catalogue_fixture.h"

using catalogue::ReadPatchInfo;
using core::PatchContext;
using core::PatchRecord;
using core::ProductEntry;
using core::ServerAction;

namespace {

std::vector<std::string> Ids(const PatchContext& context) {
    std::vector<std::string> ids;
    for (const auto& record : context.catalogue) {
        ids.push_back(record->patchId);
    }
    return ids;
}

// A section for id with a patch file and the extra lines given.
std::string Section(const std::string& id, const std::string& extra = "") {
    // For id A this gives "[A]\nPatchFile=A.bin\n" followed by extra, which must end with its own
    // newline.
    return "[" + id + "]\nPatchFile=" + id + ".bin\n" + extra;
}

// Discards standard output, where the descriptor reader prints its product lines.
int ReadQuietly(PatchContext& context) {
    testing::internal::CaptureStdout();
    const int result = ReadPatchInfo(context);
    testing::internal::GetCapturedStdout();
    return result;
}

TEST_F(CatalogueTest, IdentifiersStartingWithOneDashAreUpperCased) {
    Write("patches.ini", "[Patches]\nPatch1=1-abc12\nPatch2=2-abc\nPatch3=1-\n" +
                             Section("1-abc12") + Section("2-abc") + Section("1-"));
    EXPECT_EQ(ReadPatchInfo(*context_), 1);
    // Only 1-abc12 is upper-cased; 2-abc and the bare 1- stay as listed. The patch file path still
    // comes from the section, so 1-ABC12 found the lower-case section [1-abc12].
    EXPECT_EQ(Ids(*context_), (std::vector<std::string>{"1-ABC12", "2-abc", "1-"}));
    EXPECT_EQ(context_->catalogue[0]->patchFilePath, folder_ + "1-abc12.bin");
}

// The ids and section names are 8-bit text in Windows-1252 (here Latin-1
// bytes): é becomes É, and a section in capitals is found from small letters.
TEST_F(CatalogueTest, IdsFoldAs8BitText) {
    Write("patches.ini",
          "[Patches]\nPatch1=1-caf\xE9\nPatch2=2-caf\xE9\n[1-caf\xE9]\n"
          "PatchFile=one.bin\n[2-CAF\xC9]\nPatchFile=two.bin\n");
    ASSERT_EQ(ReadPatchInfo(*context_), 1);
    // The file paths show each id reached its own section: one.bin from the lower-case section and
    // two.bin from the capital one.
    EXPECT_EQ(Ids(*context_), (std::vector<std::string>{"1-CAF\xC9", "2-caf\xE9"}));
    EXPECT_EQ(context_->catalogue[0]->patchFilePath, folder_ + "one.bin");
    EXPECT_EQ(context_->catalogue[1]->patchFilePath, folder_ + "two.bin");
}

TEST_F(CatalogueTest, GapEndsTheListAndAtMost31AreRead) {
    Write("patches.ini", "[Patches]\nPatch1=A\nPatch3=C\n" + Section("A") + Section("C"));
    // Patch2 is absent, so reading stops after Patch1 and C is never read, although its section
    // exists.
    EXPECT_EQ(ReadPatchInfo(*context_), 1);
    EXPECT_EQ(Ids(*context_), (std::vector<std::string>{"A"}));

    std::string list = "[Patches]\n";
    std::string sections;
    for (int n = 1; n <= 40; ++n) {
        list += "Patch" + std::to_string(n) + "=P" + std::to_string(n) + "\n";
        sections += Section("P" + std::to_string(n));
    }
    Write("patches.ini", list + sections);
    context_->catalogue.clear();
    EXPECT_EQ(ReadPatchInfo(*context_), 1);
    // Forty entries are listed but only 31 are kept, the last being P31.
    ASSERT_EQ(context_->catalogue.size(), 31u);
    EXPECT_EQ(context_->catalogue.back()->patchId, "P31");
}

TEST_F(CatalogueTest, OneBrokenEntryRefusesTheWholeCatalogue) {
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"second of three without PatchFile", "[Patches]\nPatch1=A\nPatch2=B\nPatch3=C\n" +
                                                  Section("A") + "[B]\nDescription=x\n" +
                                                  Section("C")},
        {"listed section absent", "[Patches]\nPatch1=A\nPatch2=B\n" + Section("A")},
        {"no Patches section", Section("A")},
        {"Patch1 empty", "[Patches]\nPatch1=\nPatch2=A\n" + Section("A")},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        Write("patches.ini", c.file);
        context_->catalogue.clear();
        // The first case shows that even valid earlier entries such as A are dropped: the result
        // is 0 and the catalogue stays empty.
        EXPECT_EQ(ReadPatchInfo(*context_), 0) << c.name;
        EXPECT_TRUE(context_->catalogue.empty()) << c.name;
    }
    context_->catalogue.clear();
    // With the list file deleted the reader also returns 0.
    unlink((folder_ + "patches.ini").c_str());
    EXPECT_EQ(ReadPatchInfo(*context_), 0) << "no list file";
}

TEST_F(CatalogueTest, DefaultActionOfTheSectionsReadInOrder) {
    struct Case {
        std::vector<std::string> actions;  // "-" for a section without the key
        ServerAction want;
    };
    const Case cases[] = {
        {{"restart"}, ServerAction::Restart},
        {{"NOACTION"}, ServerAction::NoAction},
        {{"-"}, ServerAction::Reboot},
        {{"restart", "later"}, ServerAction::Restart},
        {{"later"}, ServerAction::NoAction},
        {{"noaction", "-"}, ServerAction::Reboot},
        {{"Reboot", "NoAction"}, ServerAction::NoAction},
    };
    for (const Case& c : cases) {
        std::string list = "[Patches]\n";
        std::string sections;
        for (size_t i = 0; i < c.actions.size(); ++i) {
            const std::string id = "P" + std::to_string(i + 1);
            list += "Patch" + std::to_string(i + 1) + "=" + id + "\n";
            sections +=
                Section(id, c.actions[i] == "-" ? "" : "DefaultAction=" + c.actions[i] + "\n");
        }
        Write("patches.ini", list + sections);
        context_->catalogue.clear();
        // The preset shows what an unrecognised value does: "later" alone leaves NoAction, and
        // restart then later stays Restart. A section without the key sets Reboot, and case is
        // ignored.
        context_->defaultAction = ServerAction::NoAction;
        ASSERT_EQ(ReadPatchInfo(*context_), 1);
        EXPECT_EQ(context_->defaultAction, c.want) << c.actions.front();
    }
}

TEST_F(CatalogueTest, ProductAndSystemComeFromTheLastSection) {
    Write("patches.ini", "[Patches]\nPatch1=A\nPatch2=B\n" +
                             Section("A", "ProductID=FAM-1\nOXRSystem=2.0\n") +
                             Section("B", "OXRSystem=3.0\n"));
    EXPECT_EQ(ReadPatchInfo(*context_), 1);
    // Every section overwrites both fields. B has no ProductID, so A's FAM-1 is replaced by an
    // empty string.
    EXPECT_EQ(context_->productId, "");
    EXPECT_EQ(context_->oxrSystem, "3.0");
}

TEST_F(CatalogueTest, RecordFieldsAndFamilies) {
    std::string many;
    // 130 sl keys, of which only 127 are kept.
    for (int n = 1; n <= 130; ++n) {
        many += "sl" + std::to_string(n) + "=v" + std::to_string(n) + "\n";
    }
    Write("patches.ini",
          "[Patches]\nPatch1=A\n[A]\nPatchFile=sub\\dir\\a.bin\nInfoFile=\"docs\\read me.txt\"\n"
          "Description=Long text ; with semicolon\nShortDescription=Short\nEncryptionOn=0x1\n"
          "Depend1=1-D1\nDepend2=1-D2\nDepend4=1-D4\nPCFileName1=\"X100\"\nsv1=2.0\n"
          "os1=\nos2=late\nwv1=a\nwl1=b\nws1=c\n" +
              many);
    ASSERT_EQ(ReadPatchInfo(*context_), 1);
    const PatchRecord& r = *context_->catalogue[0];
    // Backslashes become slashes and the path is joined to the package folder.
    EXPECT_EQ(r.patchFilePath, folder_ + "sub/dir/a.bin");
    // The surrounding quotes are stripped, and the blank inside the name is kept.
    EXPECT_EQ(r.infoFilePath, folder_ + "docs/read me.txt");
    EXPECT_EQ(r.description, "Long text ; with semicolon");
    EXPECT_EQ(r.shortDescription, "Short");
    // "0x1" is read as the hexadecimal number 1.
    EXPECT_EQ(r.encryptionOn, 1);
    // Depend3 is absent, so the list ends at the gap and Depend4 is dropped.
    EXPECT_EQ(r.dependencies, (std::vector<std::string>{"1-D1", "1-D2"}));
    EXPECT_EQ(r.pcFileNames, (std::vector<std::string>{"X100"}));
    EXPECT_EQ(r.svValues, (std::vector<std::string>{"2.0"}));
    // An empty os1 ends the list at once, so os2 is not read.
    EXPECT_TRUE(r.osValues.empty());
    EXPECT_EQ(r.wvValues, (std::vector<std::string>{"a"}));
    EXPECT_EQ(r.wlValues, (std::vector<std::string>{"b"}));
    EXPECT_EQ(r.wsValues, (std::vector<std::string>{"c"}));
    ASSERT_EQ(r.slValues.size(), 127u);
    EXPECT_EQ(r.slValues.back(), "v127");
}

TEST_F(CatalogueTest, MissingKeysGiveEmptyFields) {
    // An empty EncryptionOn gives 0, as a missing key would.
    Write("patches.ini", "[Patches]\nPatch1=A\n[A]\nPatchFile=a.bin\nEncryptionOn=\n");
    ASSERT_EQ(ReadPatchInfo(*context_), 1);
    const PatchRecord& r = *context_->catalogue[0];
    EXPECT_EQ(r.infoFilePath, "");
    EXPECT_EQ(r.description, "");
    EXPECT_EQ(r.encryptionOn, 0);
    EXPECT_TRUE(r.dependencies.empty());
}

TEST_F(CatalogueTest, DescriptorReplacesDependKeysAndIsReadPerPatch) {
    Write("config.xml",
          "<config><product ID='F1'><prerequisites type='array'><prerequisite ID='1-P'/>"
          "</prerequisites></product><product ID='F2'/></config>");
    Write("patches.ini", "[Patches]\nPatch1=A\nPatch2=B\nPatch3=C\n" +
                             Section("A", "Depend1=1-X\n") + Section("B", "Depend1=1-X\n") +
                             Section("C"));
    ASSERT_EQ(ReadQuietly(*context_), 1);
    // A descriptor holding products makes the reader drop every record's Depend keys, not just
    // those of one patch.
    for (const auto& record : context_->catalogue) {
        EXPECT_TRUE(record->dependencies.empty()) << record->patchId;
    }
    std::vector<std::string> ids;
    for (const ProductEntry& p : context_->descriptorProducts) {
        ids.push_back(p.familyProductId);
    }
    // The descriptor's products are appended once per patch, so three patches give F1, F2 three
    // times. Index 4 is F1 of the third round, which keeps its prerequisite 1-P.
    EXPECT_EQ(ids, (std::vector<std::string>{"F1", "F2", "F1", "F2", "F1", "F2"}));
    EXPECT_EQ(context_->descriptorProducts[4].prerequisiteIds, (std::vector<std::string>{"1-P"}));
}

TEST_F(CatalogueTest, DescriptorWithoutProductsKeepsDependKeys) {
    Write("config.xml", "<config><other/></config>");
    Write("patches.ini", "[Patches]\nPatch1=A\n" + Section("A", "Depend1=1-X\n"));
    ASSERT_EQ(ReadQuietly(*context_), 1);
    // With no products in the descriptor, the Depend keys are kept.
    EXPECT_EQ(context_->catalogue[0]->dependencies, (std::vector<std::string>{"1-X"}));
}

TEST_F(CatalogueTest, MissingParserLibraryRefusesEveryEntry) {
    // Removing the soname link makes the reader refuse every entry, although this folder holds no
    // config.xml.
    unlink((folder_ + ORVEX_XERCES_SONAME).c_str());
    Write("patches.ini", "[Patches]\nPatch1=A\n" + Section("A"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadPatchInfo(*context_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CreatePatchInfo : Unable to load the xerces library : " + folder_ +
                  ORVEX_XERCES_SONAME + "\n");
    EXPECT_TRUE(context_->catalogue.empty());
}

TEST_F(CatalogueTest, LogLines) {
    Write("patches.ini", "[Patches]\nPatch1=A\nPatch2=B\n" + Section("A") + Section("B"));
    ASSERT_EQ(ReadPatchInfo(*context_), 1);
    const std::string list = folder_ + "patches.ini";
    // One line for the list path, then one per patch, in list order. Each line ends in CRLF, and
    // the per-patch lines have a blank before the CRLF.
    EXPECT_EQ(LogText(), "ReadPatchInfo:INI file path " + list + "\r\nCreatePatchInfo: for " +
                             folder_ + "A.bin, ini filename " + list +
                             " \r\nCreatePatchInfo: for " + folder_ + "B.bin, ini filename " +
                             list + " \r\n");
}

TEST_F(CatalogueTest, DescriptorIsParsedOncePerRun) {
    Write("config.xml", "<config><product ID='F1'/></config>");
    Write("patches.ini",
          "[Patches]\nPatch1=A\nPatch2=B\nPatch3=C\n" + Section("A") + Section("B") + Section("C"));
    // Only IN_OPEN is watched, so config.xml is counted by opens alone, not by repeated reads.
    OpenWatch watch(folder_, IN_OPEN);
    ASSERT_TRUE(watch.ok());
    testing::internal::CaptureStdout();
    ASSERT_EQ(ReadPatchInfo(*context_), 1);
    const std::vector<std::string> opened = watch.Opened();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "config.xml"), 1);
    // Still one copy of the products and of their lines per patch.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Family Product ID  : F1\nFamily Product ID  : F1\nFamily Product ID  : F1\n");
    // The products parsed once are appended again for each of the three patches.
    EXPECT_EQ(context_->descriptorProducts.size(), 3u);
}

TEST_F(CatalogueTest, Utf16ListIsRead) {
    const std::u16string list =
        u"[Patches]\r\nPatch1=1-abc\r\n[1-ABC]\r\nPatchFile=a.bin\r\n"
        u"Description=Caf\u00e9 \u20ac5\r\nEncryptionOn=1\r\n";
    // The two bytes FF FE mark the text as UTF-16 little-endian, and each unit is then written low
    // byte first.
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : list) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    Write("patches.ini", bytes);
    ASSERT_EQ(ReadPatchInfo(*context_), 1);
    EXPECT_EQ(Ids(*context_), (std::vector<std::string>{"1-ABC"}));
    const PatchRecord& r = *context_->catalogue[0];
    EXPECT_EQ(r.patchFilePath, folder_ + "a.bin");
    // U+00E9 becomes the single byte E9, while U+20AC comes out as "?".
    EXPECT_EQ(r.description, "Caf\xE9 ?5");
    EXPECT_EQ(r.encryptionOn, 1);
}

// A descriptor that is there but cannot be trusted refuses the package, with
// the reason on the last line of the log; an absent one is fine.
TEST_F(CatalogueTest, BrokenDescriptorRefusesThePackage) {
    struct Case {
        const char* name;
        std::string xml;
        // Each lastLine is the expected start of the reason. The "too large" document is a little
        // over a mebibyte of blanks inside the root and is refused with "cannot be read" instead
        // of a line and column.
        std::string lastLine;  // after "CreatePatchInfo : <folder>config.xml "
    };
    const Case cases[] = {
        {"not well-formed", "<config><product ID='A'>", "is not well-formed: line 1, column 25: "},
        {"mismatched tag", "<config>\n  <product ID='A'></config>",
         "is not well-formed: line 2, column 21: "},
        {"external entity", "<!DOCTYPE c [<!ENTITY e SYSTEM 'patches.ini'>]><c>&e;</c>",
         "is not well-formed: line 1, column 54: "},
        {"too large", "<config>" + std::string(1024 * 1024, ' ') + "</config>",
         "cannot be read: too large"},
    };
    Write("patches.ini", "[Patches]\nPatch1=A\n" + Section("A", "Depend1=1-X\n"));
    for (const Case& c : cases) {
        Write("config.xml", c.xml);
        context_->catalogue.clear();
        context_->descriptorProducts.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadPatchInfo(*context_), 0) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(context_->catalogue.empty()) << c.name;
        // A refused descriptor also leaves no products behind in the context.
        EXPECT_TRUE(context_->descriptorProducts.empty()) << c.name;
        const std::string log = LogText();
        const std::string want = "CreatePatchInfo : " + folder_ + "config.xml " + c.lastLine;
        // rfind takes the last report in the log, which must be the one for config.xml.
        const size_t last = log.rfind("CreatePatchInfo : ");
        ASSERT_NE(last, std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.substr(last, want.size()), want) << c.name;
        // The first CRLF after that report must be the log's last two bytes: the reason is one
        // line and nothing follows it.
        EXPECT_EQ(log.find("\r\n", last), log.size() - 2) << c.name << ": one line, the last";
    }
}

TEST_F(CatalogueTest, DescriptorWithoutProductsOrAbsentIsAllowed) {
    Write("patches.ini", "[Patches]\nPatch1=A\n" + Section("A", "Depend1=1-X\n"));
    // "<config/>" is accepted here, with the Depend keys kept, although ReadPatchDescriptor alone
    // returns 1 for an empty root.
    for (const char* xml : {"<config/>", "<config><other/></config>", "<config>  </config>"}) {
        Write("config.xml", xml);
        context_->catalogue.clear();
        EXPECT_EQ(ReadQuietly(*context_), 1) << xml;
        ASSERT_EQ(context_->catalogue.size(), 1u) << xml;
        EXPECT_EQ(context_->catalogue[0]->dependencies, (std::vector<std::string>{"1-X"})) << xml;
    }
}

}  // namespace
