/*
 * Turns the rows gathered in result_data into a polars frame, narrows it to the backtest period
 * and reduces it to one summary dict. finish_run drives the steps: it reads the rows under
 * data_lock, filters and sorts them, has summary_of compute the figures, merges the engine's
 * metrics, then writes, prints and hands on. The helpers do much of the arithmetic with Python's
 * own operators, so the engine's number types carry through. Python errors travel as
 * error_already_set, and only a failed file write is absorbed here.
 */
#include "backtest/run_results.h"

#include <cmath>
#include <string>

#include "backtest/mapping_access.h"
#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/responses/snapshot_files.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

// The columns of the result frame and file, in their order.
PyObject* const* const kColumns[] = {
    &keys::ctp_datetime,   &keys::TradingDay,   &keys::InstrumentID, &keys::Direction,
    &keys::CombOffsetFlag, &keys::LimitPrice,   &keys::VolumeTraded, &keys::win,
    &keys::profit,         &keys::PreBalance,   &keys::Balance,      &keys::Available,
    &keys::PositionProfit, &keys::float_profit, &keys::CloseProfit,  &keys::CurrMargin,
    &keys::Commission,     &keys::risk_ratio,
};

// The frame of the rows, built column by column, each column's type decided
// from all its values (integers and floats mixed give floats).
py::object result_frame(const py::list& rows) {
    py::object pl = host().polars;
    py::list series;
    for (PyObject* const* key : kColumns) {
        py::list column;
        for (py::handle row : rows) column.append(item(row, *key));
        // With strict on, polars raises at a value that does not fit the inferred type; off, it
        // settles on a common one.
        series.append(pl.attr("Series")(py::handle(*key), column, "strict"_a = false));
    }
    return pl.attr("DataFrame")(series);
}

// Nulls come back as None, which mean_of and max_of skip.
py::list column(const py::object& frame, PyObject* key) {
    return frame.attr("get_column")(py::handle(key)).attr("to_list")();
}

// Takes over the new reference a C API call returns; null means a Python error is set, which is
// thrown. A borrowed reference passed here would be released once too often.
py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// None fails this test, so profit_mean passes over rows without a win value.
bool is_number(py::handle value) { return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()); }

double as_double(py::handle value) {
    const double d = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid value and the error mark, so only PyErr_Occurred tells them apart; a
    // losing row's win of -1 relies on this.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// The mean of the values that are present (a NaN counts and makes it NaN),
// or an empty object without any.
py::object mean_of(const py::list& values) {
    double sum = 0.0;
    long count = 0;
    for (py::handle value : values) {
        if (value.is_none()) continue;
        sum += as_double(value);
        ++count;
    }
    // The empty object is a null handle, not None: callers must test it before using it. [2, None,
    // 4] gives 6 / 2 = 3.0.
    if (count == 0) return py::object();
    return py::float_(sum / static_cast<double>(count));
}

// The largest value present, None without any.
py::object max_of(const py::list& values) {
    py::object best = py::none();
    for (py::handle value : values) {
        if (value.is_none()) continue;
        // Python's own > decides, and the winning object is returned unconverted. On a tie the
        // earlier value stays.
        if (best.is_none() || values::truthy(steal(PyObject_RichCompare(value.ptr(), best.ptr(), Py_GT))))
            best = py::reinterpret_borrow<py::object>(value);
    }
    return best;
}

// Pairs the lists by index, so both must come from the same frame. Wins [1, -1, 1] with profits
// [30, -10, 50] and wanted 1 give the mean of 30 and 50, 40.0.
py::object profit_mean(const py::list& wins, const py::list& profits, long wanted) {
    py::list chosen;
    for (size_t i = 0; i < wins.size(); ++i) {
        py::handle win = wins[i];
        if (is_number(win) && as_double(win) == static_cast<double>(wanted)) chosen.append(profits[i]);
    }
    return mean_of(chosen);
}

// With equal false it counts the values that differ from the text.
long count_equal(const py::list& values, const char* text, bool equal) {
    long n = 0;
    py::str wanted(text);
    for (py::handle value : values)
        if (values::equals(value, wanted) == equal) ++n;
    return n;
}

// Opening and closing balances come from the first and last unfiltered rows; the other figures
// come from kept, or from trades, its rows with a win value.
py::dict summary_of(BacktestSession& st, const py::dict& first, const py::dict& last, const py::object& kept,
                    const py::object& trades) {
    const double nan = std::nan("");
    py::object opening = item(first, keys::PreBalance), closing = item(last, keys::Balance);
    py::object profit = steal(PyNumber_Subtract(closing.ptr(), opening.ptr()));

    // Whole days of the period; the return has no base without a day or an opening balance.
    py::object span =
        steal(PyNumber_Subtract(st.backtest.attr("end_datetime").ptr(), st.backtest.attr("start_datetime").ptr()));
    // A timedelta's days drop the remainder: 36 hours give 1, and a run shorter than a day gives
    // 0, which would divide by zero below.
    const long days = span.attr("days").cast<long>();
    py::object annual;
    if (days == 0 || !values::truthy(opening)) {
        annual = py::float_(nan);
    } else {
        // Simple, not compounded: 10000 profit on 100000 over 73 days is 0.1 * 365 / 73 = 0.5.
        annual = steal(PyNumber_TrueDivide(profit.ptr(), opening.ptr()));
        annual = steal(PyNumber_Multiply(annual.ptr(), py::int_(365).ptr()));
        annual = steal(PyNumber_TrueDivide(annual.ptr(), py::int_(days).ptr()));
    }

    py::list wins = column(trades, keys::win), profits = column(trades, keys::profit);
    py::object win_rate;
    if (wins.empty()) {
        win_rate = py::int_(0);
    } else {
        long won = 0;
        for (py::handle win : wins)
            if (as_double(win) == 1.0) ++won;
        // Every trade row counts in the divisor, whatever its win value: 3 won of 4 give 0.75.
        win_rate = py::float_(static_cast<double>(won) / static_cast<double>(wins.size()));
    }
    py::object loss = profit_mean(wins, profits, -1), gain = profit_mean(wins, profits, 1);
    double gain_mean = 0.0;
    if (gain && !std::isnan(as_double(gain)) && as_double(gain) != 0.0) gain_mean = as_double(gain);
    py::object ratio;
    // Without a losing trade, or with a mean loss of zero, there is no divisor. Otherwise the sign
    // is turned: a mean gain of 40 and a mean loss of -20 give 2.0.
    if (!loss || as_double(loss) == 0.0)
        ratio = py::float_(nan);
    else
        ratio = py::float_(-(gain_mean / as_double(loss)));
    py::object risk = mean_of(column(kept, keys::risk_ratio));

    py::dict summary;
    summary["期初权益"] = opening;
    summary["期末权益"] = closing;
    summary["利润总额"] = profit;
    summary["手续费总额"] = max_of(column(kept, keys::Commission));
    summary["平均年化收益率"] = annual;
    summary["胜率"] = win_rate;
    summary["盈亏比"] = ratio;
    // An empty mean must become None here, as a null handle cannot be stored in a dict.
    summary["风险度均值"] = risk ? risk : py::none();
    summary["开仓次数"] = py::int_(count_equal(column(kept, keys::CombOffsetFlag), "Open", true));
    // Closings are counted among the trades only, as rows whose flag is anything but Open.
    summary["平仓次数"] = py::int_(count_equal(column(trades, keys::CombOffsetFlag), "Open", false));
    return summary;
}

// The run leaves no row to report: one line says why, instead of the summary.
void say_no_results(BacktestSession& st, const py::object& engine) {
    // The counter rises before each put, so zero proves that no quote entered the internal
    // channel.
    if (st.quote_items_put.load() == 0) {
        session_log(st, stamps::long_form() + " -回测数据中没有可回放的行情,没有回测结果\n");
        return;
    }
    session_log(st, stamps::long_form() + " -回测期间(开始时间" + values::text_of(engine.attr("start_datetime")) +
                        ")内没有结果行,没有回测结果\n");
}

}  // namespace

void finish_run(BacktestSession& st) {
    Host& h = host();
    py::object engine = st.backtest;
    // Sent before any row is looked at, so it also goes out when the run returns early without
    // results.
    engine.attr("push_draw_data")(py::none(), py::none(), py::none(), py::none());

    py::list rows;
    {
        locks::HeldLock lock(st.data_lock);
        rows = py::list(st.result_data);
    }
    py::object pl = h.polars;
    py::object frame = result_frame(rows);
    py::object when = pl.attr("col")(py::handle(keys::ctp_datetime));
    // Rows of the period only; the constructor's row has no time and never counts.
    py::object kept = frame.attr("filter")(when.attr("is_not_null")());
    if (values::truthy(kept.attr("is_empty")())) return say_no_results(st, engine);
    // As a polars literal, the start time makes the comparison below build a filter expression
    // instead of a plain bool.
    py::object start = pl.attr("lit")(engine.attr("start_datetime"));
    // A row exactly at the start time is kept, and rows with equal times stay in the order they
    // were added.
    kept = kept.attr("filter")(steal(PyObject_RichCompare(when.ptr(), start.ptr(), Py_GE)))
               .attr("sort")(py::handle(keys::ctp_datetime), "maintain_order"_a = true);
    if (values::truthy(kept.attr("is_empty")())) return say_no_results(st, engine);
    // Dropping null wins here lets summary_of convert each win to a double; None would raise.
    py::object trades = kept.attr("filter")(pl.attr("col")(py::handle(keys::win)).attr("is_not_null")());

    // kept has a row, so rows is not empty and its last index is valid.
    py::dict summary = summary_of(st, rows[0].cast<py::dict>(), rows[rows.size() - 1].cast<py::dict>(), kept, trades);
    py::object metrics = engine.attr("calculate_risk_metrics")(kept);
    // A metric with the same key as a summary entry replaces it.
    for (py::handle pair : metrics.attr("items")()) summary[pair[py::int_(0)]] = pair[py::int_(1)];

    // A file that cannot be written loses only the file: the summary is
    // still printed and handed on.
    const std::string path = values::text_of(engine.attr("result_file")) + "/backtest_result.csv";
    try {
        trader::responses::write_frame_csv(kept, path);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and must still end the
        // run.
        if (!e.matches(PyExc_Exception)) throw;
        session_log(st, stamps::long_form() + " -回测结果文件" + path + "写入失败:" + boundary::error_text(e) + "\n");
    }
    h.print(py::str("回测结果:\n" + values::text_of(summary)), "flush"_a = true);
    if (!values::truthy(engine.attr("draw_line"))) engine.attr("finish_backtest")(kept);
}

}  // namespace fxlink::backtest
