// The bindings' line decoder: one JSON text (a line of the wire between the
// bindings and the simulated broker) into Python objects, as json.loads
// gives them: dicts, lists, str, int, float (NaN, Infinity and -Infinity
// included), True, False and None. A CTP client library decodes its wire in
// native code; decoding a depth quote here costs a fraction of json.loads,
// whose time the interpreter lock is held for.
//
// Object keys repeat on every line (the structures' field names): each key
// is made once, interned, and kept in a small table. Short texts repeat too
// (instrument and exchange ids, flags) and are kept in a table of their own,
// not interned: ids that never come again (order and trade ids) fill it,
// but leave the keys' table small and never cost an entry in the
// interpreter's table of interned texts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxKeys = 8192;   // keys kept; a wire of other keys is decoded, only not kept
constexpr std::size_t kMaxTexts = 8192;  // short texts kept, likewise
constexpr std::size_t kShortText = 12;   // texts of at most this many bytes are kept

// Looks keys up by a view of the line's bytes, without a string made for each.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
};

// Texts by their UTF-8 bytes, at most `limit` of them, interned or not. Used
// under the GIL only.
struct TextTable {
    TextTable(std::size_t limit, bool intern) : limit(limit), intern(intern) {}

    const std::size_t limit;
    const bool intern;
    std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>> texts;

    PyObject* get(std::string_view bytes) {
        auto found = texts.find(bytes);
        if (found != texts.end()) {
            Py_INCREF(found->second);
            return found->second;
        }
        PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
        if (text == nullptr) return nullptr;
        if (intern) PyUnicode_InternInPlace(&text);
        if (texts.size() < limit) {
            Py_INCREF(text);
            texts.emplace(std::string(bytes), text);
        }
        return text;
    }
};

TextTable* g_keys = nullptr;
TextTable* g_texts = nullptr;

class Decoder {
public:
    Decoder(const char* text, std::size_t size) : at_(text), begin_(text), end_(text + size) {}

    // The whole text's value; nullptr with ValueError set when it is not one JSON value.
    PyObject* document() {
        skip_space();
        PyObject* value = parse(0);
        if (value == nullptr) return nullptr;
        skip_space();
        if (at_ != end_) {
            Py_DECREF(value);
            return fail("Extra data");
        }
        return value;
    }

private:
    const char* at_;
    const char* begin_;
    const char* end_;

    PyObject* fail(const char* what) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "%s: char %zd", what, static_cast<Py_ssize_t>(at_ - begin_));
        return nullptr;
    }

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
            return false;
        at_ += word.size();
        return true;
    }

    PyObject* parse(int depth) {
        if (depth > kMaxDepth) return fail("Nested too deeply");
        if (at_ >= end_) return fail("Expecting value");
        switch (*at_) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string(false);
            case 't':
                if (literal("true")) Py_RETURN_TRUE;
                break;
            case 'f':
                if (literal("false")) Py_RETURN_FALSE;
                break;
            case 'n':
                if (literal("null")) Py_RETURN_NONE;
                break;
            case 'N':
                if (literal("NaN")) return PyFloat_FromDouble(std::nan(""));
                break;
            case 'I':
                if (literal("Infinity")) return PyFloat_FromDouble(HUGE_VAL);
                break;
            case '-':
                if (literal("-Infinity")) return PyFloat_FromDouble(-HUGE_VAL);
                return number();
            default:
                if (*at_ >= '0' && *at_ <= '9') return number();
        }
        return fail("Expecting value");
    }

    // After a member: 1 at a ',' (another member follows), 0 at `close` (the container ends), -1 else, with
    // the error set.
    int next_member(char close) {
        skip_space();
        if (at_ < end_ && *at_ == ',') {
            ++at_;
            return 1;
        }
        if (at_ < end_ && *at_ == close) {
            ++at_;
            return 0;
        }
        fail("Expecting ',' delimiter");
        return -1;
    }

    // A reference that is dropped unless released.
    struct Owned {
        PyObject* p;
        ~Owned() { Py_XDECREF(p); }
        PyObject* release() { return std::exchange(p, nullptr); }
    };

    PyObject* object(int depth) {
        ++at_;  // '{'
        Owned dict{PyDict_New()};
        if (dict.p == nullptr) return nullptr;
        skip_space();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            return dict.release();
        }
        while (true) {
            skip_space();
            if (at_ >= end_ || *at_ != '"') return fail("Expecting property name enclosed in double quotes");
            Owned key{string(true)};
            if (key.p == nullptr) return nullptr;
            skip_space();
            if (at_ >= end_ || *at_ != ':') return fail("Expecting ':' delimiter");
            ++at_;
            skip_space();
            Owned value{parse(depth + 1)};
            if (value.p == nullptr || PyDict_SetItem(dict.p, key.p, value.p) < 0) return nullptr;
            const int next = next_member('}');
            if (next <= 0) return next == 0 ? dict.release() : nullptr;
        }
    }

    PyObject* array(int depth) {
        ++at_;  // '['
        Owned list{PyList_New(0)};
        if (list.p == nullptr) return nullptr;
        skip_space();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            return list.release();
        }
        while (true) {
            skip_space();
            Owned value{parse(depth + 1)};
            if (value.p == nullptr || PyList_Append(list.p, value.p) < 0) return nullptr;
            const int next = next_member(']');
            if (next <= 0) return next == 0 ? list.release() : nullptr;
        }
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 when they are not.
    int code_unit() {
        if (end_ - at_ < 4) return -1;
        int unit = 0;
        for (int n = 0; n < 4; ++n) {
            const int digit = hex_digit(at_[n]);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        at_ += 4;
        return unit;
    }

    // A code point as UTF-8; a lone surrogate as its three bytes, which
    // "surrogatepass" turns back into that code point, as json.loads keeps it.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    PyObject* string(bool is_key) {
        ++at_;  // '"'
        const char* start = at_;
        while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
        if (at_ < end_ && *at_ == '"') {  // no escapes: the bytes as they stand
            std::string_view bytes(start, static_cast<std::size_t>(at_ - start));
            ++at_;
            if (is_key) return g_keys->get(bytes);
            if (bytes.size() <= kShortText) return g_texts->get(bytes);
            return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
        }
        std::string text(start, static_cast<std::size_t>(at_ - start));
        while (true) {
            if (at_ >= end_) return fail("Unterminated string starting at");
            const char c = *at_;
            if (c == '"') {
                ++at_;
                break;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("Invalid control character at");
            if (c != '\\') {
                text += c;
                ++at_;
                continue;
            }
            ++at_;
            if (at_ >= end_) return fail("Unterminated string starting at");
            const char e = *at_++;
            switch (e) {
                case '"':
                    text += '"';
                    break;
                case '\\':
                    text += '\\';
                    break;
                case '/':
                    text += '/';
                    break;
                case 'b':
                    text += '\b';
                    break;
                case 'f':
                    text += '\f';
                    break;
                case 'n':
                    text += '\n';
                    break;
                case 'r':
                    text += '\r';
                    break;
                case 't':
                    text += '\t';
                    break;
                case 'u': {
                    int unit = code_unit();
                    if (unit < 0) return fail("Invalid \\uXXXX escape");
                    std::uint32_t cp = static_cast<std::uint32_t>(unit);
                    // A high surrogate followed by an escaped low one is one code point.
                    if (cp >= 0xD800 && cp <= 0xDBFF && end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u') {
                        const char* back = at_;
                        at_ += 2;
                        const int low = code_unit();
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                        else
                            at_ = back;
                    }
                    append_utf8(text, cp);
                    break;
                }
                default:
                    --at_;
                    return fail("Invalid \\escape");
            }
        }
        if (is_key) return g_keys->get(text);
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // JSON's number grammar; an integer without fraction or exponent is an
    // int, every other number a float read as Python reads it.
    PyObject* number() {
        const char* start = at_;
        if (*at_ == '-') ++at_;
        if (at_ >= end_ || !digit(*at_)) return fail("Expecting value");
        if (*at_ == '0')
            ++at_;
        else
            while (at_ < end_ && digit(*at_)) ++at_;
        bool integer = true;
        if (at_ < end_ && *at_ == '.' && at_ + 1 < end_ && digit(at_[1])) {
            integer = false;
            at_ += 2;
            while (at_ < end_ && digit(*at_)) ++at_;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            const char* exponent = at_ + 1;
            if (exponent < end_ && (*exponent == '+' || *exponent == '-')) ++exponent;
            if (exponent < end_ && digit(*exponent)) {
                integer = false;
                at_ = exponent;
                while (at_ < end_ && digit(*at_)) ++at_;
            }
        }
        const std::size_t length = static_cast<std::size_t>(at_ - start);
        if (integer && length <= 18) {
            long long value = 0;
            for (const char* c = *start == '-' ? start + 1 : start; c < at_; ++c) value = value * 10 + (*c - '0');
            return PyLong_FromLongLong(*start == '-' ? -value : value);
        }
        if (!integer) {
            // Correctly rounded, as Python reads a float; out of range (an overflow to infinity, an underflow
            // to zero) Python's own reader decides.
            double value;
            const auto [stop, error] = std::from_chars(start, at_, value);
            if (error == std::errc() && stop == at_) return PyFloat_FromDouble(value);
        }
        // The parsers want the text NUL-terminated: a copy, on the stack for the usual lengths.
        char small[64];
        std::string large;
        const char* text = small;
        if (length < sizeof small) {
            std::memcpy(small, start, length);
            small[length] = '\0';
        } else {
            large.assign(start, length);
            text = large.c_str();
        }
        if (integer) return PyLong_FromString(text, nullptr, 10);
        char* stop = nullptr;
        const double value = PyOS_string_to_double(text, &stop, nullptr);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(value);
    }
};

PyObject* decode(PyObject*, PyObject* arg) {
    const char* text;
    Py_ssize_t size;
    if (PyBytes_Check(arg)) {
        text = PyBytes_AS_STRING(arg);
        size = PyBytes_GET_SIZE(arg);
    } else if (PyByteArray_Check(arg)) {
        text = PyByteArray_AS_STRING(arg);
        size = PyByteArray_GET_SIZE(arg);
    } else if (PyUnicode_Check(arg)) {
        text = PyUnicode_AsUTF8AndSize(arg, &size);
        if (text == nullptr) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "decode() takes bytes or str, not %.100s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        if (PyUnicode_Check(arg)) {
            PyErr_SetString(PyExc_ValueError, "Unexpected UTF-8 BOM");
            return nullptr;
        }
        text += 3;  // bytes may open with the mark, as json.loads reads them
        size -= 3;
    }
    return Decoder(text, static_cast<std::size_t>(size)).document();
}

PyMethodDef methods[] = {
    {"decode", decode, METH_O,
     "decode(line)\n--\n\nThe JSON value of one line (bytes or str), as json.loads gives it; ValueError when the "
     "line is not one JSON value."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_ctp_wire_native",
                          "Native decoding of the bindings' wire lines.",
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ctp_wire_native() {
    if (g_keys == nullptr) {  // both live as long as the process
        g_keys = new TextTable(kMaxKeys, true);
        g_texts = new TextTable(kMaxTexts, false);
    }
    return PyModule_Create(&module_def);
}
