// MdApi, member by member: each line installs one concern's methods,
// callbacks, worker bodies or attributes, in this order. A member is
// installed once (a second install of a name is refused at import).
#include "marketdata/md_class.h"

#include "marketdata/connection_login.h"
#include "marketdata/depth_quotes.h"
#include "marketdata/idle_response_copies.h"
#include "marketdata/md_state.h"
#include "marketdata/session_lifecycle.h"
#include "marketdata/subscription_answers.h"
#include "marketdata/subscription_pipeline.h"

namespace py = pybind11;

namespace fxlink::marketdata {

void install_md_api(py::handle cls) {
    // The state's descriptors (_Quote, _is_login, ...); __init__, the API
    // wrappers, Release, the connect watchdog and the exception thread.
    install_md_attributes(cls);
    install_session_lifecycle(cls);

    // Callbacks, on the CTP library's thread.
    install_connection_login(cls);  // OnFrontConnected, OnFrontDisconnected, OnRspUserLogin
    install_depth_quotes(cls);      // OnRtnDepthMarketData; _volume_zero

    // Subscriptions: the pipeline's workers, direct calls and their answers.
    install_subscription_pipeline(cls);  // workers _SubscribeMarketData, _whilereq
    install_subscription_answers(cls);   // SubscribeMarketData, UnSubscribeMarketData, OnRsp(Un)SubMarketData,
                                         // OnRspError; ReqBack, sendreq

    // The trading session's response loop and adapter, which nothing here runs.
    install_idle_response_copies(cls);  // to_dict, _checkrsp
}

}  // namespace fxlink::marketdata
