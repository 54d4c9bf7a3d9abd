// MdApi, member by member: each line installs one concern's methods,
// callbacks, worker bodies or attributes, in this order. A member is
// installed once (a second install of a name is refused at import).
#include "marketdata/md_class.h"

#include "foundation/daily_log.h"
#include "foundation/method_table.h"
#include "marketdata/connection_login.h"
#include "marketdata/depth_quotes.h"
#include "marketdata/idle_response_copies.h"
#include "marketdata/login_retry.h"
#include "marketdata/md_state.h"
#include "marketdata/session_lifecycle.h"
#include "marketdata/subscription_answers.h"
#include "marketdata/subscription_pipeline.h"
#include "records/empty_levels.h"

namespace py = pybind11;

namespace fxlink::marketdata {

void install_md_api(py::handle cls) {
    // The state's descriptors (_Quote, _is_login, ...); __init__, the API
    // wrappers, Release, the connect watchdog and the exception thread; the
    // login's retry pause and limit.
    install_md_attributes(cls);
    methods::install(cls, session_lifecycle_methods);
    methods::install(cls, dailylog::flush_methods);  // _flush_log
    login::install_retry_limits(cls);

    // Callbacks, on the CTP library's thread.
    methods::install(cls, connection_login_methods);      // OnFrontConnected, OnFrontDisconnected, OnRspUserLogin
    methods::install(cls, depth_quote_methods);           // OnRtnDepthMarketData
    methods::install(cls, records::empty_level_methods);  // _volume_zero

    // Subscriptions: the pipeline's workers, direct calls and their answers.
    methods::install(cls, subscription_pipeline_methods);  // workers _SubscribeMarketData, _whilereq
    methods::install(cls, subscription_answer_methods);    // SubscribeMarketData, UnSubscribeMarketData,
                                                           // OnRsp(Un)SubMarketData, OnRspError; ReqBack, sendreq

    // The trading session's response loop and adapter, which nothing here runs.
    methods::install(cls, idle_response_copy_methods);  // to_dict, _checkrsp
}

}  // namespace fxlink::marketdata
