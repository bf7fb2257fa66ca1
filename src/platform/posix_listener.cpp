#include "platform/listener.hpp"

#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace castrel::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool openListener(tcp::acceptor& acceptor, boost::system::error_code& ec) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
    }
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // accept4 below must never block an io thread.
    if (!ec) acceptor.native_non_blocking(true, ec);
    return !ec;
}

namespace {

// accept4 makes the socket close-on-exec from its first moment, which
// Asio's own accept cannot.
Accepted acceptReady(tcp::acceptor& acceptor, asio::io_context& ioc) {
    Accepted out{Accepted::Kind::again, tcp::socket(asio::make_strand(ioc)), {}};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) return out;
        out.kind = (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ? Accepted::Kind::outOfResources
                                                                               : Accepted::Kind::failed;
        out.why = std::strerror(e);
        return out;
    }
    boost::system::error_code ec;
    out.socket.assign(tcp::v4(), fd, ec);  // registers with the reactor, which can fail
    if (ec) {
        ::close(fd);
        out.kind = Accepted::Kind::outOfResources;
        out.why = ec.message();
        return out;
    }
    out.kind = Accepted::Kind::socket;
    return out;
}

}  // namespace

void acceptOne(tcp::acceptor& acceptor, asio::io_context& ioc, std::function<void(Accepted)> done) {
    acceptor.async_wait(tcp::acceptor::wait_read,
                        [&acceptor, &ioc, done = std::move(done)](boost::system::error_code ec) {
                            if (ec == asio::error::operation_aborted)
                                return done({Accepted::Kind::cancelled, tcp::socket(ioc), {}});
                            if (ec) return done({Accepted::Kind::failed, tcp::socket(ioc), ec.message()});
                            done(acceptReady(acceptor, ioc));
                        });
}

}  // namespace castrel::platform
