#include "platform/listener.hpp"

#include <boost/asio/strand.hpp>
#include <windows.h>
#include <cstdint>

namespace castrel::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Sockets are inheritable by default on Windows; children must not get them.
void keepFromChildren(SOCKET s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(s)), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

bool openListener(tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.open(tcp::v4(), ec);
    if (ec) return false;
    keepFromChildren(acceptor.native_handle());
    // No other program may bind the port over ours, SO_REUSEADDR or not.
    BOOL exclusive = TRUE;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    return true;
}

void acceptOne(tcp::acceptor& acceptor, asio::io_context& ioc, std::function<void(Accepted)> done) {
    acceptor.async_accept(asio::make_strand(ioc),
                          [done = std::move(done)](boost::system::error_code ec, tcp::socket s) {
                              Accepted out{Accepted::Kind::socket, std::move(s), {}};
                              if (ec == asio::error::operation_aborted) {
                                  out.kind = Accepted::Kind::cancelled;
                              } else if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
                                  out.kind = Accepted::Kind::again;
                              } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                                         ec == asio::error::no_memory) {
                                  out.kind = Accepted::Kind::outOfResources;
                                  out.why = ec.message();
                              } else if (ec) {
                                  out.kind = Accepted::Kind::failed;
                                  out.why = ec.message();
                              } else {
                                  keepFromChildren(out.socket.native_handle());
                              }
                              done(std::move(out));
                          });
}

}  // namespace castrel::platform
