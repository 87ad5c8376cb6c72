#include "host/install.hpp"

#include <utility>

#include "host/pipeline.hpp"
#include "host/private_chats.hpp"

namespace host {

void install(framework::Dispatcher& dispatcher, const HostServices& services,
             const LoadModule& load_module, std::shared_ptr<framework::Router> host_screens) {
  std::shared_ptr<framework::Router> module = load_module(make_module_table(services));

  if (services.charges) {
    dispatcher.add_middleware(
        payment_once_middleware(services.database, services.charges, services.logger));
  }
  dispatcher.add_middleware(session_middleware(services.database), framework::supplies<Session>());
  if (host_screens) dispatcher.include_router(std::move(host_screens));
  dispatcher.include_router(private_chats_only(module));
  dispatcher.include_router(outside_private_chats(module, services.logger));
}

}  // namespace host
