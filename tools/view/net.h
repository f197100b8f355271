// The network library that the viewer's parts share (Boost.Beast on Asio), and the short names they
// give it.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace TavikImageTool
{
namespace View
{

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

} // namespace View
} // namespace TavikImageTool
