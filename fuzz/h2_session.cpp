// Bytes that follow the HTTP/2 client preface, into a server session whose streams are
// answered by a stub: a head, then a body of two pieces. The first byte sets the size of
// the pieces the bytes arrive in; after each, the stream tasks run and the output is
// taken as a client that reads everything would.
// - The session never holds more stream tasks than its concurrent-stream limit.
// - Stopping the streams ends every task.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h2/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrune::http::h2;

void check(bool condition) {
    if (!condition) std::abort();
}

class TwoPieces final : public BodySource {
public:
    asio::awaitable<kestrune::common::errors::Result<std::optional<std::string>>> next() override {
        if (left_ == 0) co_return std::nullopt;
        --left_;
        co_return std::string(100, 'x');
    }

private:
    int left_ = 2;
};

asio::awaitable<Response> answer(Request& request, bool body_too_large) {
    Response response;
    response.head.result(body_too_large ? 413 : 200);
    response.head.set("x-path", request.target());
    if (!body_too_large) response.body = std::make_unique<TwoPieces>();
    co_return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + std::size_t{data[0]} % 64 * 64;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    asio::io_context io;
    SessionLimits limits;
    auto session = std::make_unique<ServerSession>(io.get_executor(), answer, limits);
    while (!bytes.empty() && session->wants_read()) {
        const auto taken = bytes.substr(0, piece);
        bytes.remove_prefix(taken.size());
        (void)session->receive(taken);
        for (int round = 0; round < 4; ++round) {
            io.poll();
            io.restart();
            auto out = session->take_output(1 << 20);
            if (!out || out->empty()) break;
        }
        check(session->running_streams() <= limits.max_concurrent_streams);
    }
    bool stopped = false;
    asio::co_spawn(io, session->stop_streams(), [&](const std::exception_ptr&) { stopped = true; });
    io.run();
    check(stopped && session->running_streams() == 0);
    return 0;
}
