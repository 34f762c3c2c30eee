#include "client/client_calls.h"

#include <cstdio>
#include <memory>
#include <string>

#include "parse.h"
#include "platform/platform.h"

namespace {

// One exchange: connect, run `request` on the connection, close. Returns -1
// when the connection fails, otherwise the request's result.
template <typename Request>
int exchange(int port, Request request) {
  // The runtime's timer signal would interrupt the wait for the reply, which
  // the library then reports as a failed read.
  platform::TimerSignalBlock quiet;
  RPC_CLIENT rpc;
  if (rpc.init("127.0.0.1", port) != 0) {
    rpc.close();
    return -1;
  }
  int result = request(rpc);
  rpc.close();
  return result;
}

}  // namespace

int RpcClientCalls::exchange_versions(VERSION_INFO& version) {
  return exchange(port_, [&](RPC_CLIENT& rpc) {
    return rpc.exchange_versions(std::string("collector"), version);
  });
}

int RpcClientCalls::get_cc_status(CC_STATUS& status) {
  return exchange(port_, [&](RPC_CLIENT& rpc) { return rpc.get_cc_status(status); });
}

int RpcClientCalls::get_host_info(HOST_INFO& host) {
  return exchange(port_, [&](RPC_CLIENT& rpc) { return rpc.get_host_info(host); });
}

int RpcClientCalls::get_results(RESULTS& results, bool active_only) {
  return exchange(port_, [&](RPC_CLIENT& rpc) { return rpc.get_results(results, active_only); });
}

int RpcClientCalls::visit_results(bool active_only,
                                  const std::function<void(const RESULT&)>& visit) {
  // The header's SET_LOCALE is not used here: its body depends on how the
  // library was configured, and a second body of it in this program would
  // take the library's place. The collector never leaves the C locale, in
  // which the library reads numbers.
  return exchange(port_, [&](RPC_CLIENT& client) {
    char line[256];
    RPC rpc(&client);
    snprintf(line, sizeof(line), "<get_results>\n<active_only>%d</active_only>\n</get_results>\n",
             active_only ? 1 : 0);
    int result = rpc.do_rpc(line);
    if (result != 0) return result;
    // The reply's lines, each result parsed into the same record, cleared
    // as a new one would be.
    std::unique_ptr<RESULT> record(new RESULT());
    while (rpc.fin.fgets(line, sizeof(line))) {
      if (match_tag(line, "</results>")) break;
      if (!match_tag(line, "<result>")) continue;
      record->clear();
      record->parse(rpc.xp);
      visit(*record);
    }
    return 0;
  });
}

int ClientCalls::visit_results(bool active_only,
                               const std::function<void(const RESULT&)>& visit) {
  RESULTS results;
  int result = get_results(results, active_only);
  if (result == 0) {
    for (const RESULT* r : results.results) visit(*r);
  }
  results.clear();
  return result;
}

int RpcClientCalls::get_state(CC_STATE& state) {
  return exchange(port_, [&](RPC_CLIENT& rpc) { return rpc.get_state(state); });
}
