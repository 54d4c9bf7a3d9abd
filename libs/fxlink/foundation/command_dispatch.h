// The command dispatch every trading session's command thread runs: a table
// of rows naming, for each command, the session method it calls and which
// keys of the message become its arguments; and the handling of one message:
// subscription commands first, then the first row of its `reqfuncname`, its
// arguments read by key before anything is called, the method called on the
// thread, and the answer {ReqID: result, "return": True}.
//
// A command that cannot run never ends the thread: a missing key, a spread
// leg without a quote or a failing method is logged and answered (None, or
// the logged line for rows that answer failures with text); a method the
// session does not have is logged and answered None; a message without a
// usable ReqID is logged and dropped; a name matching no row is logged and
// answered, so a client waiting on its ReqID is never left waiting. Faults of
// the thread itself (the log, the answer channels) raise
// pybind11::error_already_set and end it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace fxlink::commands {

// How a row's arguments come from the message.
enum class ArgForm {
    Message,   // the whole message
    Keys,      // the values of `keys`, in order
    Position,  // InstrumentID; a `_ctp` that is not None calls `alternate` instead
    Spread,    // the quotes of the session's _Quote under the ids that leg1 and leg2 hold
};

struct CommandRow {
    const char* name;
    const char* method;
    ArgForm form;
    std::vector<PyObject**> keys;  // interned keys (records/keys.h), read at dispatch
    bool block = false;            // block=True is passed by keyword
    bool failure_text = false;     // a failure is answered with the logged line, not None
    const char* alternate = nullptr;
    // Interned texts, made by intern_rows at class build.
    PyObject* name_text = nullptr;
    PyObject* method_text = nullptr;
    PyObject* alternate_text = nullptr;
};

// Interns the texts of every row (GIL held, at class build).
void intern_rows(std::vector<CommandRow>& rows);

// The first row whose name equals `name`; nullptr when none does (or `name`
// is no text). Never sets an error.
const CommandRow* find_row(const std::vector<CommandRow>& rows, PyObject* name);

// What the dispatch needs of a session.
class CommandSession {
public:
    virtual ~CommandSession() = default;
    // Writes one line to the session's daily log (printed too).
    virtual void log(const std::string& line) = 0;
    // Sends the AnswerMessage `answer` on the session's answer route.
    virtual void send_answer(PyObject* answer) = 0;
    // Handles a subscription command and returns true; false for any other
    // message.
    virtual bool handle_subscription(PyObject* message) = 0;
    // The session's quote cache, for the spread rows (borrowed).
    virtual PyObject* quotes() = 0;
    // A refusal before anything of a known command runs (the live order
    // channel after a shutdown): returns the text to log and answer with,
    // or an empty text to go on.
    virtual std::string refusal() { return {}; }
};

// "{date-time} -{text},参数:{str(message)}\n": a command thread's log line,
// a value of the message over a few thousand characters cut
// (dailylog::shown).
std::string command_line(const std::string& text, PyObject* message);

// Logs command_line(text, message) and returns it.
std::string log_command(CommandSession& session, const std::string& text, PyObject* message);

// What differs between command channels beyond their rows.
struct ChannelForm {
    // A message without a row (no reqfuncname, a name the table lacks) that
    // fails is answered with the logged line, not None.
    bool failure_text;
};

// Handles one message taken from the command channel (not the StopSentinel)
// with the methods of `self`.
void run_message(PyObject* self, CommandSession& session, const std::vector<CommandRow>& rows, const ChannelForm& form,
                 PyObject* message);

}  // namespace fxlink::commands
