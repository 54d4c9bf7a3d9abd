/*
 * Creates the four session classes and binds them to the module. For each one, define_all gathers
 * a dict of default objects under keys such as "__init__.Notify" and passes it to build_class with
 * the name, base, documentation and install function. The live and backtest classes of a kind
 * share base and text and differ in the install function and the defaults. The host must already
 * hold the tdapi and mdapi modules.
 */
#include "session_classes.h"

#include "backtest/backtest_classes.h"
#include "foundation/class_registry.h"
#include "foundation/host.h"
#include "marketdata/md_class.h"
#include "trader/session/trader_class.h"

namespace py = pybind11;

namespace fxlink::session_classes {
namespace {

// Adjacent literals join without a break, so the text has line breaks only where \n stands.
// py::str decodes it as UTF-8, which the source encoding must match.
constexpr const char kTraderDoc[] =
    "\n"
    "    客户端与服务端连接断开后,交易接口会自动尝试重新连接。\n"
    "    如果重载的某个回调函数阻塞,则等于阻塞了API工作线程,API与交易系统的通讯会停止。\n"
    "    因此,在 CThostFtdcTraderSpi "
    "派生类的回调函数中,通常应迅速返回,可以利用将数据放入缓冲区或通过Windows的消息机制来实现\n"
    "    业务数据在程序退出包括异常退出时保存JSON便于查看计算结果\n";

constexpr const char kMdDoc[] = "CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据";

// The market-data session's flow-control limits.
py::dict md_limits() {
    // A new dict on each call lets trader_limits add keys without changing the limits held by the
    // market-data classes.
    py::dict d;
    d["Session"] = 6;
    d["ReqQry"] = 1;
    d["OrderInsert"] = 6;
    d["OrderAction"] = 6;
    return d;
}

// The trading session's: the same, and the order-rate limits.
py::dict trader_limits() {
    // Starts from the four market-data entries and ends with six.
    py::dict d = md_limits();
    d["order_exe"] = 10;
    d["ex_order_exe"] = 10;
    return d;
}

py::dict to_dict_kw() {
    py::dict d;
    d["reqfunc"] = py::str("");
    return d;
}

}  // namespace

void define_all(py::module_& m) {
    Host& h = host();
    py::object trader_base = h.tdapi.attr("CThostFtdcTraderSpi");
    py::object md_base = h.mdapi.attr("CThostFtdcMdSpi");
    py::object quick = h.tdapi.attr("THOST_TERT_QUICK");

    // Defaults are built anew for each class, because dicts and lists are mutable and one object
    // used twice would carry changes from one class to another.
    py::dict trader;
    trader["__init__.PrivateTopic"] = quick;
    trader["__init__.PublicTopic"] = quick;
    trader["__init__._FTDmaxsize"] = trader_limits();
    trader["__init__.Notify"] = py::dict();
    trader["__init__.MarketDataqueue"] = py::list();
    trader["to_dict.kw"] = to_dict_kw();
    m.attr("TraderApi") = classes::build_class("TraderApi", py::make_tuple(trader_base), py::str(kTraderDoc),
                                               trader::install_trader_api, trader);

    py::dict md;
    md["__init__.Notify"] = py::dict();
    md["__init__._FTDmaxsize"] = md_limits();
    md["sendreq.kw"] = py::dict();
    md["to_dict.kw"] = to_dict_kw();
    m.attr("MdApi") =
        classes::build_class("MdApi", py::make_tuple(md_base), py::str(kMdDoc), marketdata::install_md_api, md);

    // Carries the same entries as the live trader's defaults plus "sendreq.kw".
    py::dict bt_trader;
    bt_trader["__init__.PrivateTopic"] = quick;
    bt_trader["__init__.PublicTopic"] = quick;
    bt_trader["__init__._FTDmaxsize"] = trader_limits();
    bt_trader["__init__.Notify"] = py::dict();
    bt_trader["__init__.MarketDataqueue"] = py::list();
    bt_trader["sendreq.kw"] = py::dict();
    bt_trader["to_dict.kw"] = to_dict_kw();
    m.attr("TraderBackTestApi") =
        classes::build_class("TraderBackTestApi", py::make_tuple(trader_base), py::str(kTraderDoc),
                             backtest::install_trader_backtest_api, bt_trader);

    // Only the two "__init__" entries are supplied here, unlike MdApi, which also has "sendreq.kw"
    // and "to_dict.kw".
    py::dict bt_md;
    bt_md["__init__.Notify"] = py::dict();
    bt_md["__init__._FTDmaxsize"] = md_limits();
    m.attr("MdBackTestApi") = classes::build_class("MdBackTestApi", py::make_tuple(md_base), py::str(kMdDoc),
                                                   backtest::install_md_backtest_api, bt_md);
}

}  // namespace fxlink::session_classes
