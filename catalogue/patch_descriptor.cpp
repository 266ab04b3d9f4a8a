/*
 * Reads a patch descriptor, an XML document of product families, with the Xerces DOM parser and
 * turns it into product entries plus informational lines. ReadPatchDescriptor calls
 * LoadPatchDescriptor, which reads the file under a size cap; that calls ParsePatchDescriptor,
 * which starts the parser library, pairs that start with a terminate, and turns every exception
 * into a Malformed result. WalkDocument then parses step by step with no validation, no external
 * DTD or entity, a cap on entity expansions and a nesting limit, and stops at the first fatal
 * error or at the first element nested too deep. Only a document that parsed whole is walked: each
 * product child of the root gives one ProductEntry. Only ReadPatchDescriptor writes the collected
 * lines to the sink and appends the products to the context.
 */
#include "catalogue/patch_descriptor.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLPScanToken.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "core/log_text.h"
#include "platform/profile_reader.h"

namespace catalogue {

namespace {

using core::LogText;
using core::PatchContext;
using core::ProductEntry;
using core::Status;
using xercesc::DOMElement;
using xercesc::DOMNamedNodeMap;
using xercesc::DOMNode;
using xercesc::XMLString;

// Parser text as narrow text; released when it goes out of scope.
std::string Narrow(const XMLCh* text) {
    // A null pointer, or text the transcoder cannot convert, both give an empty string.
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

// ASCII-only folding: only A-Z are lowered, other bytes are compared as they are. "Product" equals
// "PRODUCT"; "product" and "products" differ in size and fail at once.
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

// Text, comment and other non-element nodes never match, whatever their name.
bool IsElementNamed(const DOMNode* node, std::string_view name) {
    return node->getNodeType() == DOMNode::ELEMENT_NODE &&
           EqualsIgnoreCase(Narrow(node->getNodeName()), name);
}

// Calls onValue with the value of every attribute named `name`, in the
// order the parser lists them.
template <typename F>
void ForEachAttribute(const DOMNode* node, std::string_view name, F onValue) {
    // Null for nodes that have no attribute map. Names match without regard to case, so an element
    // with ID="A" and id="B" calls onValue twice, with "A" and then "B".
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

// A container is read when one of its "type" attributes says "array"; it is
// read once however many do, so that nesting cannot multiply the work. The
// parser has already refused documents nested deeper than
// kMaxDescriptorDepth, which bounds this recursion.
void ReadProductChildren(const DOMNode* element, ProductEntry& entry, std::string& lines) {
    // Only direct element children are looked at. prerequisites and obsoletes containers are
    // entered only when typed array; any other element, and its subtree, is skipped. A
    // prerequisite placed directly under product is read as well, since the product itself is
    // passed in first. Obsolete IDs reach only the lines, never the entry.
    for (const DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE) {
            continue;
        }
        if (IsElementNamed(child, "prerequisites") || IsElementNamed(child, "obsoletes")) {
            bool isArray = false;
            ForEachAttribute(child, "type", [&](const std::string& value) {
                isArray = isArray || EqualsIgnoreCase(value, "array");
            });
            if (isArray) {
                ReadProductChildren(child, entry, lines);
            }
        } else if (IsElementNamed(child, "prerequisite")) {
            ForEachAttribute(child, "ID", [&](const std::string& value) {
                entry.prerequisiteIds.push_back(value);
                lines += "Prereq ID  : " + LogText(value) + "\n";
            });
        } else if (IsElementNamed(child, "obsolete")) {
            ForEachAttribute(child, "ID", [&](const std::string& value) {
                lines += "Obsolete ID  : " + LogText(value) + "\n";
            });
        }
    }
}

// Builds the "line L, column C" prefix used by both the fatal-error and the too-deep messages.
std::string Position(XMLFileLoc line, XMLFileLoc column) {
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The library's message when its transcoder may not be there: ASCII only.
std::string PlainText(const XMLCh* text) {
    std::string out;
    for (; text && *text; ++text) {
        // Each UTF-16 unit of 128 or more becomes '?', so "é" prints as "?".
        out += *text < 128 ? static_cast<char>(*text) : '?';
    }
    return out;
}

// Remembers the first fatal parse error, so that a broken document is
// refused as a whole instead of yielding whatever was read before the error.
class ParseErrors : public xercesc::ErrorHandler {
public:
    // Warnings and non-fatal errors are dropped; only a fatal error marks the document as failed.
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException& e) override {
        // Only the first fatal error is kept; any later ones, often caused by the first, are
        // ignored.
        if (message_.empty()) {
            message_ =
                Position(e.getLineNumber(), e.getColumnNumber()) + ": " + PlainText(e.getMessage());
        }
    }
    // Leaves message_ as it is, so each parse needs a fresh ParseErrors; WalkDocument makes one
    // per call.
    void resetErrors() override {}
    bool failed() const { return !message_.empty(); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Nothing outside the document is ever read: no external DTD, no external
// entity, whatever the document declares.
class RefuseExternalEntities : public xercesc::XMLEntityResolver {
public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier*) override {
        // A null return alone would let the parser fall back to its own resolution;
        // setDisableDefaultEntityResolution in WalkDocument turns that fallback off.
        return nullptr;
    }
};

// A DOM parser that notes where the elements first nest too deep, so that
// the parse can stop there.
class DescriptorParser : public xercesc::XercesDOMParser {
public:
    void startElement(const xercesc::XMLElementDecl& decl, const unsigned int urlId,
                      const XMLCh* const prefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs,
                      const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override {
        // The base class ends an empty element itself, through endElement.
        if (++depth_ > kMaxDescriptorDepth && tooDeep_.empty()) {
            const xercesc::Locator* where = getScanner()->getLocator();
            tooDeep_ = Position(where->getLineNumber(), where->getColumnNumber()) +
                       ": elements nested deeper than " + std::to_string(kMaxDescriptorDepth) +
                       " levels";
        }
        // The element still goes to the base class, so the DOM stays whole until the parse loop
        // sees tooDeep and stops.
        XercesDOMParser::startElement(decl, urlId, prefix, attrs, attrCount, isEmpty, isRoot);
    }
    void endElement(const xercesc::XMLElementDecl& decl, const unsigned int urlId,
                    const bool isRoot, const XMLCh* const prefix) override {
        // Runs for empty elements too, since the base class calls it, so depth_ returns to the
        // enclosing level.
        --depth_;
        XercesDOMParser::endElement(decl, urlId, isRoot, prefix);
    }
    const std::string& tooDeep() const { return tooDeep_; }

private:
    int depth_ = 0;
    std::string tooDeep_;
};

// Ends the parser library's use when the read is over (every handler has
// finished with the library's exception objects by then).
class XercesTerminate {
public:
    XercesTerminate() = default;
    // Exceptions are swallowed because a destructor may not let them out; ParsePatchDescriptor has
    // already built its result by this time.
    ~XercesTerminate() {
        try {
            xercesc::XMLPlatformUtils::Terminate();
        } catch (...) {
        }
    }
    XercesTerminate(const XercesTerminate&) = delete;
    XercesTerminate& operator=(const XercesTerminate&) = delete;
};

// Malformed with no products and the given reason.
DescriptorResult Malformed(std::string problem) {
    DescriptorResult result;
    result.status = DescriptorStatus::Malformed;
    result.problem = std::move(problem);
    return result;
}

DescriptorResult WalkDocument(std::string_view document, const std::string& name) {
    DescriptorParser parser;
    ParseErrors errors;
    RefuseExternalEntities refuse;
    xercesc::SecurityManager security;
    // Expansions of entities declared inside the document count toward this limit; going past it
    // is a fatal error and so Malformed.
    security.setEntityExpansionLimit(kMaxDescriptorEntityExpansions);
    parser.setErrorHandler(&errors);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setDoSchema(false);
    parser.setLoadSchema(false);
    parser.setLoadExternalDTD(false);
    // With default resolution off, the null from RefuseExternalEntities leaves external entities
    // unresolved instead of letting the parser load them.
    parser.setDisableDefaultEntityResolution(true);
    parser.setXMLEntityResolver(&refuse);
    parser.setSecurityManager(&security);

    // The source reads document's bytes in place, so they must stay alive for the whole parse;
    // name labels the document in messages.
    const xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()),
                                            document.size(), name.c_str());
    // Step by step, so that a document found too deep is not read further.
    xercesc::XMLPScanToken token;
    // parseFirst returns false when scanning cannot begin. Each parseNext is checked for depth and
    // for fatal errors before the next one runs.
    bool more = parser.parseFirst(source, token);
    while (more && parser.tooDeep().empty() && !errors.failed()) {
        more = parser.parseNext(token);
    }
    // Stopped partway, so the scanner's progressive state is reset before the parser is destroyed.
    if (more) {
        parser.parseReset(token);
    }
    if (errors.failed()) {
        return Malformed(errors.message());
    }
    if (!parser.tooDeep().empty()) {
        return Malformed(parser.tooDeep());
    }
    // The parser's own error count is a last check, for errors that reached no fatal report.
    if (parser.getErrorCount() > 0) {
        return Malformed("parse error");
    }

    DescriptorResult result;
    result.status = DescriptorStatus::Ok;
    const xercesc::DOMDocument* dom = parser.getDocument();
    // Without a document element the result is Ok with no products and no lines.
    if (!dom || !dom->getDocumentElement()) {
        return result;
    }
    const DOMElement* root = dom->getDocumentElement();
    // Any child node counts, whitespace text included: "<config/>" is EmptyRoot, while "<config>
    // </config>" is Ok with no products.
    if (!root->getFirstChild()) {
        result.status = DescriptorStatus::EmptyRoot;
        return result;
    }
    for (const DOMNode* child = root->getFirstChild(); child; child = child->getNextSibling()) {
        if (!IsElementNamed(child, "product")) {
            continue;
        }
        ProductEntry entry;
        // With several ID attributes, each is logged but the last one the parser lists becomes
        // familyProductId.
        ForEachAttribute(child, "ID", [&](const std::string& value) {
            entry.familyProductId = value;
            result.lines += "Family Product ID  : " + LogText(value) + "\n";
        });
        ReadProductChildren(child, entry, result.lines);
        result.products.push_back(std::move(entry));
    }
    return result;
}

}  // namespace

DescriptorResult ParsePatchDescriptor(std::string_view document, const std::string& name,
                                      DiagnosticSink& sink) {
    try {
        // Called for every parse, once per call, and paired with the Terminate in the
        // XercesTerminate declared below.
        xercesc::XMLPlatformUtils::Initialize();
    } catch (const xercesc::XMLException& e) {
        sink.Write(DiagnosticStream::Error, "Error during Xerces-c Initialization.\n");
        sink.Write(DiagnosticStream::Error, "  Exception message:");
        sink.Write(DiagnosticStream::Error, PlainText(e.getMessage()));
        // Aggregate order is status, products, problem, lines.
        return DescriptorResult{DescriptorStatus::ParserUnavailable, {}, "parser unavailable", {}};
    } catch (...) {
        sink.Write(DiagnosticStream::Error, "Error during Xerces-c Initialization.\n");
        return DescriptorResult{DescriptorStatus::ParserUnavailable, {}, "parser unavailable", {}};
    }
    // Declared only after Initialize succeeded, so Terminate never runs for a start that failed.
    const XercesTerminate terminate;

    // Nothing the parser throws may leave the reader: a bad descriptor
    // contributes no products and says why.
    try {
        return WalkDocument(document, name);
    } catch (const xercesc::XMLException& e) {
        return Malformed(PlainText(e.getMessage()));
    } catch (const xercesc::DOMException& e) {
        return Malformed(PlainText(e.getMessage()));
    } catch (const xercesc::OutOfMemoryException&) {
        return Malformed("out of memory");
    } catch (const std::exception& e) {
        return Malformed(e.what());
    } catch (...) {
        return Malformed("unexpected parser failure");
    }
}

DescriptorResult LoadPatchDescriptor(const std::string& path, const std::string& name,
                                     DiagnosticSink& sink) {
    std::string document;
    // The cap is kMaxDescriptorBytes. Every status except Ok and NotFound becomes Unreadable, with
    // DescribeFileRead's wording as the problem.
    const platform::FileReadStatus read =
        platform::ReadRegularFile(path, kMaxDescriptorBytes, document);
    if (read == platform::FileReadStatus::NotFound) {
        return DescriptorResult{DescriptorStatus::NotFound, {}, "not found", {}};
    }
    if (read != platform::FileReadStatus::Ok) {
        return DescriptorResult{
            DescriptorStatus::Unreadable, {}, platform::DescribeFileRead(read), {}};
    }
    return ParsePatchDescriptor(document, name.empty() ? path : name, sink);
}

Status ReadPatchDescriptor(const std::string& path, PatchContext& context, DiagnosticSink& sink) {
    // An empty name makes the path label the parser's messages.
    DescriptorResult result = LoadPatchDescriptor(path, {}, sink);
    switch (result.status) {
        case DescriptorStatus::Ok:
            break;
        case DescriptorStatus::EmptyRoot:
        // Nothing more is written here for these: ParserUnavailable has already told the sink, and
        // EmptyRoot says nothing.
        case DescriptorStatus::ParserUnavailable:
            return Status::Failure;
        case DescriptorStatus::Malformed:
            sink.Write(DiagnosticStream::Error, "ReadPatchDescriptor : " + path +
                                                    " is not well-formed (" + result.problem +
                                                    "); no products read\n");
            return Status::Failure;
        case DescriptorStatus::NotFound:
        case DescriptorStatus::Unreadable:
            sink.Write(DiagnosticStream::Error,
                       "ReadPatchDescriptor : " + path + ": " + result.problem + "\n");
            return Status::Failure;
    }
    // Lines go out only on Ok. Products are appended to what descriptorProducts already holds, so
    // reading the same file twice lists its products twice.
    sink.Write(DiagnosticStream::Output, result.lines);
    for (ProductEntry& entry : result.products) {
        context.descriptorProducts.push_back(std::move(entry));
    }
    return Status::Success;
}

}  // namespace catalogue
