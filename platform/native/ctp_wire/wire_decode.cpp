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
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
// under the GIL only. A small table of slots that hold their bytes inline,
// indexed by a cheap hash, answers the texts that come again on every line
// with one memory read; the map behind it keeps them all.
struct TextTable {
    TextTable(std::size_t limit, bool intern) : limit(limit), intern(intern) {}

    const std::size_t limit;
    const bool intern;
    std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>> texts;

    static constexpr std::size_t kSlotBytes = 28;
    static constexpr unsigned kSlotBits = 10;
    struct Slot {
        PyObject* text = nullptr;  // the map's, which holds it
        std::uint32_t size = 0;
        char bytes[kSlotBytes];
    };
    Slot slots[std::size_t{1} << kSlotBits];

    static std::size_t slot_of(std::string_view bytes) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
        std::memcpy(&head, bytes.data(), n);
        std::memcpy(&tail, bytes.data() + bytes.size() - n, n);
        const std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ bytes.size();
        return static_cast<std::size_t>((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL >> (64 - kSlotBits));
    }

    PyObject* get(std::string_view bytes) {
        Slot* slot = nullptr;
        if (!bytes.empty() && bytes.size() <= kSlotBytes) {
            slot = &slots[slot_of(bytes)];
            if (slot->text != nullptr && slot->size == bytes.size() &&
                std::memcmp(slot->bytes, bytes.data(), bytes.size()) == 0) {
                Py_INCREF(slot->text);
                return slot->text;
            }
        }
        auto found = texts.find(bytes);
        if (found != texts.end()) {
            remember(slot, bytes, found->second);
            Py_INCREF(found->second);
            return found->second;
        }
        PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
        if (text == nullptr) return nullptr;
        if (intern) PyUnicode_InternInPlace(&text);
        if (texts.size() < limit) {
            Py_INCREF(text);
            texts.emplace(std::string(bytes), text);
            remember(slot, bytes, text);
        }
        return text;
    }

    static void remember(Slot* slot, std::string_view bytes, PyObject* text) {
        if (slot == nullptr) return;
        slot->text = text;
        slot->size = static_cast<std::uint32_t>(bytes.size());
        std::memcpy(slot->bytes, bytes.data(), bytes.size());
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

// --------------------------------------------------------------------------
// The reader of a connection: the library's thread waits for its socket and
// cuts the lines out of what it reads with the interpreter lock released, as
// a client library reads its wire without it; it takes the lock only for
// each whole line, which it decodes and whose structure arguments it turns
// into structure objects.

constexpr std::size_t kReadChunk = 64 << 10;
constexpr std::size_t kMaxLine = 64 << 20;  // a longer line is no message of the wire

// Bytes read and not yet cut into lines: [start, size) of `data`.
struct ReadBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t start = 0;
    std::size_t size = 0;

    ~ReadBuffer() { std::free(data); }

    // Room for `more` bytes after `size`; false when out of memory.
    bool reserve(std::size_t more) {
        if (start > 0 && (start == size || start > kReadChunk)) {
            std::memmove(data, data + start, size - start);
            size -= start;
            start = 0;
        }
        if (capacity - size >= more) return true;
        std::size_t grown = std::max<std::size_t>(capacity * 2, size + more);
        char* moved = static_cast<char*>(std::realloc(data, grown));
        if (moved == nullptr) return false;
        data = moved;
        capacity = grown;
        return true;
    }
};

struct LineReaderObject {
    PyObject_HEAD
    int fd;             // a duplicate of the socket's descriptor, the reader's own
    PyObject* structs;  // structure class name -> class
    ReadBuffer* buffer;
    bool reading;  // a read() is under way (it runs without the GIL)
};

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"fd", "structs", nullptr};
    int fd = -1;
    PyObject* structs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iO!:LineReader", const_cast<char**>(kwlist), &fd, &PyDict_Type,
                                     &structs))
        return nullptr;
    auto* self = reinterpret_cast<LineReaderObject*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->fd = -1;
    self->buffer = new (std::nothrow) ReadBuffer();
    if (self->buffer == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    // Its own descriptor: the socket's may be closed by another thread while
    // this one waits, and its number given to a file opened meanwhile. A
    // shutdown of the socket still ends the wait (the descriptors share it).
    self->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (self->fd < 0) {
        Py_DECREF(self);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_INCREF(structs);
    self->structs = structs;
    return reinterpret_cast<PyObject*>(self);
}

void reader_close_fd(LineReaderObject* self) {
    if (self->fd >= 0) {
        ::close(self->fd);
        self->fd = -1;
    }
}

void reader_dealloc(LineReaderObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reader_close_fd(self);
    Py_XDECREF(self->structs);
    delete self->buffer;
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);  // a heap type's instances hold it
}

// Waits for a whole line, without the GIL. 1: a line from the buffer's
// start to `*end` (the newline excluded); 0: the peer ended the stream; -1:
// timed out; -2: a read failed (errno set); -3: the line outgrew kMaxLine;
// -4: out of memory.
int wait_for_line(LineReaderObject* self, double timeout, std::size_t* end) {
    ReadBuffer& b = *self->buffer;
    const bool forever = timeout < 0;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double deadline = now.tv_sec + now.tv_nsec * 1e-9 + (forever ? 0.0 : timeout);
    std::size_t looked = b.start;  // bytes before this hold no newline
    while (true) {
        if (looked < b.size) {
            const void* at = std::memchr(b.data + looked, '\n', b.size - looked);
            if (at != nullptr) {
                *end = static_cast<std::size_t>(static_cast<const char*>(at) - b.data);
                return 1;
            }
        }
        if (b.size - b.start > kMaxLine) return -3;
        if (!b.reserve(kReadChunk)) return -4;
        looked = b.size;  // the reserve may have moved the unread bytes to the front
        int wait_ms = -1;
        if (!forever) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double left = deadline - (now.tv_sec + now.tv_nsec * 1e-9);
            if (left <= 0) return -1;
            wait_ms = static_cast<int>(left * 1000.0) + 1;
        }
        struct pollfd p {
            self->fd, POLLIN, 0
        };
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        if (ready == 0) continue;  // the deadline is looked at again above
        const ssize_t got = ::recv(self->fd, b.data + b.size, b.capacity - b.size, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -2;
        }
        if (got == 0) return 0;
        b.size += static_cast<std::size_t>(got);
    }
}

// Turns each [structure class name, {fields}] argument of a callback message
// into its structure object, whose fields are that dict.
int structure_arguments(LineReaderObject* self, PyObject* message) {
    if (!PyDict_CheckExact(message)) return 0;
    PyObject* kind = PyDict_GetItemString(message, "t");
    if (kind == nullptr || !PyUnicode_Check(kind) || PyUnicode_CompareWithASCIIString(kind, "cb") != 0) return 0;
    PyObject* args = PyDict_GetItemString(message, "a");
    if (args == nullptr || !PyList_CheckExact(args)) return 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args); ++i) {
        PyObject* arg = PyList_GET_ITEM(args, i);
        if (!PyList_CheckExact(arg)) continue;
        if (PyList_GET_SIZE(arg) != 2 || !PyDict_CheckExact(PyList_GET_ITEM(arg, 1))) {
            PyErr_SetString(PyExc_ValueError, "a structure argument is not [name, {fields}]");
            return -1;
        }
        PyObject* cls = PyDict_GetItemWithError(self->structs, PyList_GET_ITEM(arg, 0));
        if (cls == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a structure argument of an unknown structure");
            return -1;
        }
        if (!PyType_Check(cls)) {
            PyErr_SetString(PyExc_TypeError, "structure classes are types");
            return -1;
        }
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
        PyObject* obj = type->tp_alloc(type, 0);
        if (obj == nullptr) return -1;
        if (PyObject_GenericSetDict(obj, PyList_GET_ITEM(arg, 1), nullptr) < 0) {
            Py_DECREF(obj);
            return -1;
        }
        PyList_SET_ITEM(args, i, obj);  // steals obj; the pair goes
        Py_DECREF(arg);
    }
    return 0;
}

PyObject* reader_read(LineReaderObject* self, PyObject* args) {
    PyObject* timeout_arg = Py_None;
    if (!PyArg_ParseTuple(args, "|O:read", &timeout_arg)) return nullptr;
    double timeout = -1.0;
    if (timeout_arg != Py_None) {
        timeout = PyFloat_AsDouble(timeout_arg);
        if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
        if (timeout < 0) timeout = 0.0;
    }
    if (self->fd < 0) {
        PyErr_SetString(PyExc_ValueError, "read of a closed reader");
        return nullptr;
    }
    if (self->reading) {
        PyErr_SetString(PyExc_RuntimeError, "the reader is read by another thread");
        return nullptr;
    }
    self->reading = true;
    std::size_t end = 0;
    int got;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    got = wait_for_line(self, timeout, &end);
    error = errno;
    Py_END_ALLOW_THREADS
    self->reading = false;
    switch (got) {
        case 0:
            Py_RETURN_NONE;  // the end of the stream
        case -1:
            PyErr_SetString(PyExc_TimeoutError, "timed out");
            return nullptr;
        case -2:
            errno = error;
            return PyErr_SetFromErrno(PyExc_OSError);
        case -3:
            PyErr_SetString(PyExc_ValueError, "a line longer than any message");
            return nullptr;
        case -4:
            return PyErr_NoMemory();
        default:
            break;
    }
    ReadBuffer& b = *self->buffer;
    const char* line = b.data + b.start;
    std::size_t size = end - b.start;
    b.start = end + 1;
    if (size >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
        line += 3;
        size -= 3;
    }
    PyObject* message = Decoder(line, size).document();
    if (message == nullptr) return nullptr;
    if (structure_arguments(self, message) < 0) {
        Py_DECREF(message);
        return nullptr;
    }
    return message;
}

PyObject* reader_close(LineReaderObject* self, PyObject*) {
    if (self->reading) {
        PyErr_SetString(PyExc_RuntimeError, "the reader is read by another thread");
        return nullptr;
    }
    reader_close_fd(self);
    Py_RETURN_NONE;
}

PyMethodDef reader_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reader_read), METH_VARARGS,
     "read(timeout=None)\n--\n\nThe next line's message, decoded, with its structure arguments as structure "
     "objects; None at the end of the stream. Waits at most `timeout` seconds (None: without limit) and raises "
     "TimeoutError then; OSError when the read fails, ValueError when the line is not a message."},
    {"close", reinterpret_cast<PyCFunction>(reader_close), METH_NOARGS,
     "close()\n--\n\nCloses the reader's own descriptor; the socket stays its owner's."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_doc,
     const_cast<char*>("LineReader(fd, structs)\n--\n\nReads the lines of a connection's socket `fd` (a duplicate of "
                       "it), with the interpreter lock released while it waits; `structs` maps structure class names "
                       "to the classes that callback messages' structure arguments become.")},
    {0, nullptr},
};

PyType_Spec reader_spec = {"orvane.libs._ctp_wire_native.LineReader", sizeof(LineReaderObject), 0, Py_TPFLAGS_DEFAULT,
                           reader_slots};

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
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    PyObject* reader_type = PyType_FromSpec(&reader_spec);
    if (reader_type == nullptr || PyModule_AddObject(module, "LineReader", reader_type) < 0) {
        Py_XDECREF(reader_type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
