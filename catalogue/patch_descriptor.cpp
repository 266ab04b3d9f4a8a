#include "catalogue/patch_descriptor.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

namespace {

using xercesc::DOMElement;
using xercesc::DOMNamedNodeMap;
using xercesc::DOMNode;
using xercesc::XMLString;

// Parser text as narrow text; released when it goes out of scope.
std::string Narrow(const XMLCh* text) {
    if (!text) {
        return std::string();
    }
    char* narrow = XMLString::transcode(text);
    if (!narrow) {
        return std::string();
    }
    std::string out(narrow);
    XMLString::release(&narrow);
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
        y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool IsElementNamed(const DOMNode* node, std::string_view name) {
    return node->getNodeType() == DOMNode::ELEMENT_NODE &&
           EqualsIgnoreCase(Narrow(node->getNodeName()), name);
}

// Calls onValue with the value of every attribute named `name`, in the
// order the parser lists them.
template <typename F>
void ForEachAttribute(const DOMNode* node, std::string_view name, F onValue) {
    const DOMNamedNodeMap* attributes = node->getAttributes();
    if (!attributes) {
        return;
    }
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
        const DOMNode* attribute = attributes->item(i);
        if (attribute && EqualsIgnoreCase(Narrow(attribute->getNodeName()), name)) {
            onValue(Narrow(attribute->getNodeValue()));
        }
    }
}

void ReadProductChildren(const DOMNode* element, ProductEntry& entry) {
    for (const DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE) {
            continue;
        }
        if (IsElementNamed(child, "prerequisites") || IsElementNamed(child, "obsoletes")) {
            ForEachAttribute(child, "type", [&](const std::string& value) {
                if (EqualsIgnoreCase(value, "array")) {
                    ReadProductChildren(child, entry);
                }
            });
        } else if (IsElementNamed(child, "prerequisite")) {
            ForEachAttribute(child, "ID", [&](const std::string& value) {
                entry.prerequisiteIds.push_back(value);
                printf("Prereq ID  : %s\n", value.c_str());
            });
        } else if (IsElementNamed(child, "obsolete")) {
            ForEachAttribute(child, "ID", [&](const std::string& value) {
                printf("Obsolete ID  : %s\n", value.c_str());
            });
        }
    }
}

// Remembers the first fatal parse error, so that a broken document is
// refused as a whole instead of yielding whatever was read before the error.
class ParseErrors : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override {
        if (message_.empty()) {
            message_ = "line " + std::to_string(e.getLineNumber()) + ", column " +
                       std::to_string(e.getColumnNumber()) + ": " + Narrow(e.getMessage());
        }
    }
    void resetErrors() override {}
    bool failed() const { return !message_.empty(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Ends the parser library's use when the read is over (every handler has
// finished with the library's exception objects by then).
class XercesTerminate {
public:
    XercesTerminate() = default;
    ~XercesTerminate() {
        try {
            xercesc::XMLPlatformUtils::Terminate();
        } catch (...) {
        }
    }
    XercesTerminate(const XercesTerminate&) = delete;
    XercesTerminate& operator=(const XercesTerminate&) = delete;
};

// The library's message when its transcoder may not be there: ASCII only.
std::string PlainText(const XMLCh* text) {
    std::string out;
    for (; text && *text; ++text) {
        out += *text < 128 ? static_cast<char>(*text) : '?';
    }
    return out;
}

int WalkDocument(const std::string& path, PatchContext& context) {
    xercesc::XercesDOMParser parser;
    ParseErrors errors;
    parser.setErrorHandler(&errors);
    parser.parse(path.c_str());
    if (errors.failed() || parser.getErrorCount() > 0) {
        fprintf(stderr, "ReadPatchDescriptor : %s is not well-formed (%s); no products read\n",
                path.c_str(), errors.failed() ? errors.message().c_str() : "parse error");
        return 1;
    }

    const xercesc::DOMDocument* document = parser.getDocument();
    if (!document || !document->getDocumentElement()) {
        return 0;
    }
    const DOMElement* root = document->getDocumentElement();
    if (!root->getFirstChild()) {
        return 1;
    }

    std::vector<ProductEntry> products;
    for (const DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling()) {
        if (!IsElementNamed(child, "product")) {
            continue;
        }
        ProductEntry entry;
        ForEachAttribute(child, "ID", [&](const std::string& value) {
            entry.familyProductId = value;
            printf("Family Product ID  : %s\n", value.c_str());
        });
        ReadProductChildren(child, entry);
        products.push_back(std::move(entry));
    }
    // Appended only once the walk is through: a failure half-way adds nothing.
    for (ProductEntry& entry : products) {
        context.descriptorProducts.push_back(std::move(entry));
    }
    return 0;
}

}  // namespace

int ReadPatchDescriptor(const std::string& path, PatchContext& context) {
    try {
        xercesc::XMLPlatformUtils::Initialize();
    } catch (const xercesc::XMLException& e) {
        fputs("Error during Xerces-c Initialization.\n", stderr);
        fputs("  Exception message:", stderr);
        fputs(PlainText(e.getMessage()).c_str(), stderr);
        return 1;
    } catch (...) {
        fputs("Error during Xerces-c Initialization.\n", stderr);
        return 1;
    }
    const XercesTerminate terminate;

    // Nothing the parser throws may leave the reader: a bad descriptor
    // contributes no products and says why.
    try {
        return WalkDocument(path, context);
    } catch (const xercesc::XMLException& e) {
        fprintf(stderr, "ReadPatchDescriptor : %s: %s\n", path.c_str(),
                PlainText(e.getMessage()).c_str());
    } catch (const xercesc::DOMException& e) {
        fprintf(stderr, "ReadPatchDescriptor : %s: %s\n", path.c_str(),
                PlainText(e.getMessage()).c_str());
    } catch (const xercesc::OutOfMemoryException&) {
        fprintf(stderr, "ReadPatchDescriptor : %s: out of memory\n", path.c_str());
    } catch (const std::exception& e) {
        fprintf(stderr, "ReadPatchDescriptor : %s: %s\n", path.c_str(), e.what());
    } catch (...) {
        fprintf(stderr, "ReadPatchDescriptor : %s: unexpected parser failure\n", path.c_str());
    }
    return 1;
}
