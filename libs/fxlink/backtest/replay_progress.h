// The replay's console texts: after each step "\r回测行情发送进度:P%" (P the
// step's share of the engine's steps, rounded to 4 places, times 100, in
// Python's float form), and after the last step the end text with the data
// count and the minutes taken. Each is made here and written to whatever
// sys.stdout is then with one write and a flush, as print(text, end=...,
// flush=True) would write it.
#pragma once

#include <string>

namespace fxlink::backtest {

// The progress text of step `step` of `total` (0.0 when total is 0).
std::string progress_text(long step, long total);

// Writes the progress text of a step. Throws pybind11::error_already_set.
void print_progress(long step, long total);

// Writes the end text and a line feed: the data count and the minutes.
void print_replay_end(long long count, double minutes);

}  // namespace fxlink::backtest
