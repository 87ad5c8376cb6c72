#include "host/install.hpp"

#include <utility>
#include <vector>

#include "host/pipeline.hpp"
#include "host/private_chats.hpp"

namespace host {

void install(framework::Dispatcher& dispatcher, const HostServices& services,
             std::span<const PaymentMethod> methods,
             std::shared_ptr<framework::Router> host_screens) {
  const ModuleTable table = make_module_table(services);
  std::vector<std::shared_ptr<framework::Router>> modules;
  modules.reserve(methods.size());
  for (const PaymentMethod& method : methods) modules.push_back(method.load(table));

  if (services.charges) {
    dispatcher.add_middleware(
        payment_once_middleware(services.database, services.charges, services.logger));
  }
  dispatcher.add_middleware(session_middleware(services.database), framework::supplies<Session>());
  if (host_screens) dispatcher.include_router(std::move(host_screens));
  // Every module's private chats before any group's answer, so that one module's group reply
  // never takes what another module handles.
  for (const auto& module : modules) dispatcher.include_router(private_chats_only(module));
  for (const auto& module : modules) {
    dispatcher.include_router(outside_private_chats(module, services.logger));
  }
}

void install(framework::Dispatcher& dispatcher, const HostServices& services,
             const LoadModule& load_module, std::shared_ptr<framework::Router> host_screens) {
  const PaymentMethod method{.load = load_module};
  install(dispatcher, services, std::span(&method, 1), std::move(host_screens));
}

}  // namespace host
