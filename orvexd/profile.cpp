/*
 * Turns the JSON text of a profile into a Profile, or into one error text naming the faulty field.
 * ParseProfile first walks the text with DepthCheck's SAX callbacks, which refuse nesting deeper
 * than kMaxProfileDepth before any tree is built. It then parses the text into a json value and
 * passes it to ParseRoot, whose section parsers fill a local Profile in a fixed order. Every check
 * goes through Fail, which throws a FieldError carrying a path such as "users[2].name".
 * ParseProfile catches it and copies the Profile out only when every section passes.
 */
#include "orvexd/profile.h"

#include "orvexd/access.h"
#include "orvexd/storage.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvexd {
namespace {

using nlohmann::json;

// Raised inside the parser only; ParseProfile turns it into an error text.
struct FieldError {
    // Dotted, indexed path of the offending value, built with Index and the section parsers.
    std::string field;
    std::string what;
};

// Throwing stops at the first bad value, so ParseProfile reports only that one.
[[noreturn]] void Fail(const std::string& field, const std::string& what) {
    throw FieldError{field, what};
}

// A null member counts as absent, so {"hostName": null} keeps the default, just as leaving it out
// does.
const json* Member(const json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Numbers, booleans and other non-strings are refused, not converted.
std::string Text(const json& v, const std::string& field) {
    if (!v.is_string()) {
        Fail(field, "expected a string");
    }
    return v.get<std::string>();
}

// Leaves *out untouched when the key is absent or null, so defaults already in the Profile
// survive.
void ReadText(const json& object, const std::string& key, const std::string& field,
              std::string* out) {
    if (const json* v = Member(object, key)) {
        *out = Text(*v, field);
    }
}

// Any character outside 0-9, a-f and A-F gives -1, which Bytes turns into an error.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A text a client sends and the server compares byte for byte: a JSON
// string stands for its UTF-8 bytes; {"hex": "636166e9"} for any bytes, such
// as a password in an 8-bit code page that is no UTF-8.
std::string Bytes(const json& v, const std::string& field) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    const char* expected = "expected a string or {\"hex\": \"...\"}";
    // The object form must hold exactly one member, "hex", with a string; {"hex": "4a", "x": 1} is
    // refused.
    if (!v.is_object() || v.size() != 1 || !v.contains("hex") || !v["hex"].is_string()) {
        Fail(field, expected);
    }
    const std::string hex = v["hex"].get<std::string>();
    // An odd length would leave half a byte, so it is refused before decoding.
    if (hex.size() % 2 != 0) {
        Fail(field + ".hex", "expected pairs of hex digits");
    }
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) {
            Fail(field + ".hex", "expected pairs of hex digits");
        }
        // Two digits make one byte: "4a" gives 4 * 16 + 10 = 74. An empty hex string gives empty
        // bytes.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

void ReadBytes(const json& object, const std::string& key, const std::string& field,
               std::string* out) {
    if (const json* v = Member(object, key)) {
        *out = Bytes(*v, field);
    }
}

void ReadBool(const json& object, const std::string& key, const std::string& field, bool* out) {
    if (const json* v = Member(object, key)) {
        // Only JSON true or false is accepted; 0, 1 or "yes" fail.
        if (!v->is_boolean()) {
            Fail(field, "expected true or false");
        }
        *out = v->get<bool>();
    }
}

double Seconds(const json& v, const std::string& field) {
    if (!v.is_number()) {
        Fail(field, "expected a number of seconds");
    }
    double s = v.get<double>();
    // The range is inclusive: 0 and 86400 pass, 86400.5 fails; fractions are allowed.
    if (!std::isfinite(s) || s < 0 || s > 86400) {
        Fail(field, "expected 0 to 86400 seconds");
    }
    return s;
}

int64_t Integer(const json& v, const std::string& field, int64_t lo, int64_t hi) {
    // A float such as 2.0 is not an integer here and fails.
    if (!v.is_number_integer()) {
        Fail(field, "expected an integer");
    }
    // An unsigned value above INT64_MAX would not fit int64_t, so it is taken as INT64_MAX and
    // then checked against the range like any other.
    int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)
                    ? INT64_MAX
                    : v.get<int64_t>();
    if (n < lo || n > hi) {
        Fail(field, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    return n;
}

// Returns its argument so callers can check and use it in one expression.
const json& Array(const json& v, const std::string& field) {
    if (!v.is_array()) {
        Fail(field, "expected an array");
    }
    return v;
}

const json& Object(const json& v, const std::string& field) {
    if (!v.is_object()) {
        Fail(field, "expected an object");
    }
    return v;
}

// Index("users", 2) gives "users[2]"; nested calls build paths like "users[2].groups[0]".
std::string Index(const std::string& field, size_t i) {
    return field + "[" + std::to_string(i) + "]";
}

// The member an entry must have; f names the entry.
const json& Required(const json& object, const std::string& key, const std::string& f) {
    const json* member = Member(object, key);
    // Null counts as missing too, reported at f.key, e.g. "jobs[0].id: missing".
    if (!member) {
        Fail(f + "." + key, "missing");
    }
    return *member;
}

// read(item, field) for each item of root's optional array key.
template <typename Read>
void EachItem(const json& root, const std::string& key, Read&& read) {
    // An absent or null key means no items; a present non-array fails under the key's own name.
    if (const json* items = Member(root, key)) {
        size_t i = 0;
        for (const json& item : Array(*items, key)) {
            read(item, Index(key, i++));
        }
    }
}

// Walks the text without building it and stops at the first value nested
// deeper than kMaxProfileDepth: copying, comparing or freeing such a tree
// recurses once per level and would overflow the stack.
class DepthCheck final : public json::json_sax_t {
public:
    // The field where the nesting went too deep, or empty.
    const std::string& tooDeep() const { return tooDeep_; }

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(json::number_integer_t) override { return Value(); }
    bool number_unsigned(json::number_unsigned_t) override { return Value(); }
    bool number_float(json::number_float_t, const json::string_t&) override { return Value(); }
    bool string(json::string_t&) override { return Value(); }
    bool binary(json::binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(/*array=*/false); }
    // Kept on the innermost level so Path can name the member about to be opened.
    bool key(json::string_t& k) override {
        stack_.back().key = k;
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(/*array=*/true); }
    bool end_array() override { return Close(); }
    // A syntax error stops the walk with tooDeep_ left empty, so ParseProfile lets the full parse
    // report it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // One open container: an array tracks the index of its next element, an object its latest key.
    struct Level {
        bool array = false;
        size_t index = 0;
        std::string key;
    };
    // Path of the container being opened: with levels [object at "users", array at index 0, object
    // at "groups"] it builds "users", then "users[0]", then "users[0].groups".
    std::string Path() const {
        std::string path;
        for (size_t i = 0; i < stack_.size(); ++i) {
            const Level& l = stack_[i];
            if (i + 1 == stack_.size() && !l.array && l.key.empty()) {
                break;
            }
            if (l.array) {
                path = Index(path, l.index);
            } else {
                path += (path.empty() ? "" : ".") + l.key;
            }
        }
        return path.empty() ? "profile" : path;
    }
    // The index moves only after a value ends, so while a nested container is walked, its parent's
    // index still names it.
    bool Value() {
        if (!stack_.empty() && stack_.back().array) {
            ++stack_.back().index;
        }
        return true;
    }
    bool Open(bool array) {
        // Checked before pushing, so at most kMaxProfileDepth containers are ever open; the next
        // one fails the walk and records where.
        if (stack_.size() >= kMaxProfileDepth) {
            tooDeep_ = Path();
            return false;
        }
        stack_.push_back({array, 0, {}});
        return true;
    }
    bool Close() {
        // A closed container is one value of its parent, so the parent array's index moves on.
        stack_.pop_back();
        return Value();
    }

    std::vector<Level> stack_;
    std::string tooDeep_;
};

// The server's own facts and the logon rules.
void ParseServer(const json& root, Profile* p) {
    // Every member is optional; a missing one keeps what the Profile already holds.
    ReadText(root, "serverName", "serverName", &p->serverName);
    ReadText(root, "systemName", "systemName", &p->systemName);
    ReadText(root, "deviceName", "deviceName", &p->deviceName);
    ReadText(root, "serverVersion", "serverVersion", &p->serverVersion);
    ReadText(root, "hostName", "hostName", &p->hostName);
    ReadBool(root, "userAuthentication", "userAuthentication", &p->userAuthentication);
    ReadText(root, "applicationKey", "applicationKey", &p->applicationKey);
}

User ParseUser(const json& u, const std::string& f) {
    Object(u, f);
    User user;
    // Read as bytes, so a name outside UTF-8 can be given in hex.
    user.name = Bytes(Required(u, "name", f), f + ".name");
    if (user.name.empty()) {
        Fail(f + ".name", "must not be empty");
    }
    ReadBytes(u, "domain", f + ".domain", &user.domain);
    ReadBytes(u, "password", f + ".password", &user.password);
    if (const json* groups = Member(u, "groups")) {
        size_t g = 0;
        // Each group may be a string or a hex object; a non-array groups member fails at f.groups.
        for (const json& group : Array(*groups, f + ".groups")) {
            user.groups.push_back(Bytes(group, Index(f + ".groups", g++)));
        }
    }
    return user;
}

void ParseUsers(const json& root, Profile* p) {
    EachItem(root, "users",
             [&](const json& u, const std::string& f) { p->users.push_back(ParseUser(u, f)); });
}

// The dictionary, the attributes and the server's files.
void ParseStores(const json& root, Profile* p) {
    if (const json* dict = Member(root, "dictionary")) {
        // An object of objects of strings: {"d": {"k": "v"}} sets dictionary["d"]["k"] to "v", and
        // a non-string inner value fails at "dictionary.d.k".
        for (const auto& [name, keys] : Object(*dict, "dictionary").items()) {
            std::string f = "dictionary." + name;
            // An empty inner object still creates the entry for its name.
            auto& entries = p->dictionary[name];
            for (const auto& [key, value] : Object(keys, f).items()) {
                entries[key] = Text(value, std::string(f).append(".").append(key));
            }
        }
    }
    if (const json* attrs = Member(root, "attributes")) {
        for (const auto& [name, value] : Object(*attrs, "attributes").items()) {
            p->attributes[name] = Text(value, "attributes." + name);
        }
    }
    if (const json* files = Member(root, "files")) {
        for (const auto& [path, content] : Object(*files, "files").items()) {
            // Each path must be accepted by FileStore's Map relative to ".", or the profile fails
            // naming that path.
            if (!FileStore(".").Map(path)) {
                Fail("files." + path, "path leaves the server's files");
            }
            p->files[path] = Text(content, "files." + path);
        }
    }
}

LogicalPrinter ParseLogicalPrinter(const json& lp, const std::string& f) {
    Object(lp, f);
    LogicalPrinter printer;
    // A plain string; unlike user names there is no hex form.
    printer.name = Text(Required(lp, "name", f), f + ".name");
    if (printer.name.empty()) {
        Fail(f + ".name", "must not be empty");
    }
    ReadBool(lp, "hidden", f + ".hidden", &printer.hidden);
    return printer;
}

void ParseLogicalPrinters(const json& root, Profile* p) {
    EachItem(root, "logicalPrinters", [&](const json& lp, const std::string& f) {
        p->logicalPrinters.push_back(ParseLogicalPrinter(lp, f));
    });
}

// earlier: the jobs already read, whose ids this one must not repeat.
ProfileJob ParseJob(const json& j, const std::string& f, const std::vector<ProfileJob>& earlier) {
    Object(j, f);
    ProfileJob job;
    const json& id = Required(j, "id", f);
    // A non-negative JSON integer becomes its decimal text, so 7 and "7" give the same id;
    // negative or fractional numbers fail as not a string.
    job.id = id.is_number_unsigned() ? std::to_string(id.get<uint64_t>()) : Text(id, f + ".id");
    if (job.id.empty()) {
        Fail(f + ".id", "must not be empty");
    }
    // Compared as text with each earlier job, so 7 after "7" is refused as a duplicate.
    for (const auto& other : earlier) {
        if (other.id == job.id) {
            Fail(f + ".id", "duplicate job id " + job.id);
        }
    }
    ReadText(j, "queue", f + ".queue", &job.queue);
    ReadText(j, "name", f + ".name", &job.name);
    // Default for a job that gives no status.
    job.status = "printing";
    ReadText(j, "status", f + ".status", &job.status);
    return job;
}

void ParseJobs(const json& root, Profile* p) {
    EachItem(root, "jobs", [&](const json& j, const std::string& f) {
        // Passing p->jobs before the push checks the job only against those before it.
        ProfileJob job = ParseJob(j, f, p->jobs);
        p->jobs.push_back(std::move(job));
    });
}

ProcessingStep ParseProcessingStep(const json& s, const std::string& f) {
    Object(s, f);
    ProcessingStep step;
    step.status = Text(Required(s, "status", f), f + ".status");
    // Without seconds the step keeps ProcessingStep's own default.
    if (const json* secs = Member(s, "seconds")) {
        step.seconds = Seconds(*secs, f + ".seconds");
    }
    return step;
}

void ParseProcessing(const json& root, Profile* p) {
    if (const json* steps = Member(root, "processing")) {
        // A present list replaces the steps the Profile held; an absent one leaves them.
        p->processing.clear();
        size_t i = 0;
        for (const json& s : Array(*steps, "processing")) {
            p->processing.push_back(ParseProcessingStep(s, Index("processing", i++)));
        }
        // An empty array is refused, unlike an absent key.
        if (p->processing.empty()) {
            Fail("processing", "needs at least one status");
        }
    }
}

void ParseTimings(const json& root, Profile* p) {
    if (const json* secs = Member(root, "restartSeconds")) {
        p->restartSeconds = Seconds(*secs, "restartSeconds");
    }
    if (const json* secs = Member(root, "connectionIdleSeconds")) {
        p->connectionIdleSeconds = Seconds(*secs, "connectionIdleSeconds");
    }
    if (const json* secs = Member(root, "downloadOpenSeconds")) {
        p->downloadOpenSeconds = Seconds(*secs, "downloadOpenSeconds");
    }
}

Fault ParseFault(const json& fj, const std::string& f) {
    Object(fj, f);
    Fault fault;
    fault.call = Text(Required(fj, "call", f), f + ".call");
    if (const json* match = Member(fj, "match")) {
        // Kept as a JSON object; any other type fails at f.match.
        fault.match = Object(*match, f + ".match");
    }
    if (const json* count = Member(fj, "count")) {
        // The bound of 1000000000 fits int, so the narrowing keeps the value.
        fault.count = int(Integer(*count, f + ".count", /*lo=*/1, /*hi=*/1000000000));
    }
    if (const json* status = Member(fj, "status")) {
        fault.status = int(Integer(*status, f + ".status", /*lo=*/-1000000, /*hi=*/1000000));
    }
    if (const json* drop = Member(fj, "dropAfterBytes")) {
        fault.dropAfterBytes = uint64_t(Integer(*drop, f + ".dropAfterBytes", /*lo=*/0, INT64_MAX));
    }
    ReadBool(fj, "neverFinish", f + ".neverFinish", &fault.neverFinish);
    // A fault with none of status, dropAfterBytes or neverFinish in effect is refused; match and
    // count alone are not enough.
    if (!fault.status && !fault.dropAfterBytes && !fault.neverFinish) {
        Fail(f, "needs status, dropAfterBytes or neverFinish");
    }
    return fault;
}

void ParseFaults(const json& root, Profile* p) {
    EachItem(root, "faults",
             [&](const json& fj, const std::string& f) { p->faults.push_back(ParseFault(fj, f)); });
    EachItem(root, "withoutCalls", [&](const json& call, const std::string& f) {
        std::string name = Text(call, f);
        // Each name must be a string AccessOfCall knows, so a misspelt call fails the profile and
        // names it.
        if (AccessOfCall(name) == nullptr) {
            Fail(f, "no call of that name: " + name);
        }
        p->withoutCalls.insert(std::move(name));
    });
}

// Each part in the order of the format's description, so that the first
// faulty field is the one named.
void ParseRoot(const json& root, Profile* p) {
    // The root must be an object; sections read only their own keys, so other top-level keys are
    // ignored.
    Object(root, "profile");
    ParseServer(root, p);
    ParseUsers(root, p);
    ParseStores(root, p);
    ParseLogicalPrinters(root, p);
    ParseJobs(root, p);
    ParseProcessing(root, p);
    ParseTimings(root, p);
    ParseFaults(root, p);
}

}  // namespace

bool ParseProfile(const std::string& text, Profile* profile, std::string* error) {
    DepthCheck depth;
    // sax_parse also fails on a syntax error, but then tooDeep is empty and the full parse below
    // reports it.
    if (!json::sax_parse(text, &depth) && !depth.tooDeep().empty()) {
        *error = "profile field " + depth.tooDeep() + ": nested deeper than " +
                 std::to_string(kMaxProfileDepth) + " levels";
        return false;
    }
    // With exceptions off, a syntax error yields a discarded value instead of a throw.
    json root = json::parse(text, /*cb=*/nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) {
        *error = "profile: not valid JSON";
        return false;
    }
    // Filled locally, so *profile changes only on success.
    Profile parsed;
    try {
        ParseRoot(root, &parsed);
    } catch (const FieldError& e) {
        *error = "profile field " + e.field + ": " + e.what;
        return false;
    } catch (const std::exception& e) {
        *error = std::string("profile: ") + e.what();
        return false;
    }
    *profile = std::move(parsed);
    return true;
}

bool LoadProfile(const std::string& path, Profile* profile, std::string* error) {
    // Binary mode passes the bytes to the parser unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read profile " + path;
        return false;
    }
    std::ostringstream text;
    // Reads the whole file; an empty file then fails as not valid JSON.
    text << in.rdbuf();
    return ParseProfile(text.str(), profile, error);
}

}  // namespace orvexd
