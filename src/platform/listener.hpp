// The control server's listening socket: the part of accepting that differs
// between systems. Asio's headers come first (on Windows they must precede
// <windows.h>).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

namespace castrel::platform {

// What one accept gave.
struct Accepted {
    enum class Kind {
        socket,          // a connection, in `socket`
        again,           // nothing to take after all: wait for the next one
        outOfResources,  // no descriptor or memory for it; `why` says which
        failed,          // the listener is broken; `why` says how
        cancelled,       // the acceptor was closed
    };
    Kind kind = Kind::again;
    boost::asio::ip::tcp::socket socket;
    std::string why;
};

// Opens `acceptor` for IPv4, its socket never inherited by children. Binding
// and listening are the caller's. On Linux the address is reusable at once
// after the program ends; on Windows it is not set, since there it would let
// a second instance bind the port the first one holds.
bool openListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Takes the next connection once there is one and calls `done` on the
// acceptor's executor, once. The socket is on a new strand of `ioc` and,
// like the listener, never inherited by children.
void acceptOne(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::io_context& ioc,
               std::function<void(Accepted)> done);

}  // namespace castrel::platform
