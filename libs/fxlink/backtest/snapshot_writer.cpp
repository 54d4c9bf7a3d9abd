// _save_data: on "order" the order book, copied under data_lock, becomes
// _OrderData and, when it has rows, order.csv in the log directory (every
// column but trades_list, written through a renamed temporary file); "trade"
// and any other item are ignored. A snapshot that cannot be written is
// logged and the writer goes on.
#include "backtest/snapshot_writer.h"

#include <string>

#include "backtest/session_state.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys.h"
#include "trader/responses/snapshot_files.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

void write_orders(BacktestSession& st, const std::string& path) {
    try {
        py::object book;
        {
            locks::HeldLock lock(st.data_lock);
            book = py::reinterpret_steal<py::object>(PyDict_Copy(st.OrderDict.ptr()));
            if (!book) throw py::error_already_set();
        }
        py::object frame = trader::responses::book_frame(book.ptr());
        st.OrderData = frame;
        if (PyDict_GET_SIZE(book.ptr()) == 0) return;
        trader::responses::write_frame_csv(frame.attr("drop")(py::handle(keys::trades_list), "strict"_a = false), path);
    } catch (py::error_already_set& e) {
        const std::string line =
            stamps::long_form() + " -快照文件写入失败,文件:" + path + ",错误信息:" + boundary::error_text(e) + "\n";
        try {
            session_log(st, line);
        } catch (py::error_already_set&) {
            PySys_WriteStderr("%s", line.c_str());
        }
    }
}

PyObject* save_data(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        const std::string path = values::text_of(st.log_dir) + "/order.csv";
        return workers::run(st.save_data_queue.ptr(), [&](PyObject* trigger) {
            if (values::is_text(trigger, "order")) write_orders(st, path);
        });
    });
}

PyMethodDef kWriter = {"_save_data", save_data, METH_NOARGS, "snapshot writer: rewrites order.csv after each fill"};

}  // namespace

void install_snapshot_writer(py::handle cls) { classes::add_native_method(cls, &kWriter); }

}  // namespace fxlink::backtest
