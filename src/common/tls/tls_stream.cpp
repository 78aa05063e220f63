#include "common/tls/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "common/tls/openssl_util.hpp"

namespace kestrune::common::tls {

namespace stream_detail {

namespace {

Core& core_of(BIO* bio) { return *static_cast<Core*>(BIO_get_data(bio)); }

// The library's reads take what was received; with nothing left they ask to be retried,
// and the stream receives more.
int input_read(BIO* bio, char* into, std::size_t size, std::size_t* read) {
    Core& core = core_of(bio);
    BIO_clear_retry_flags(bio);
    const std::size_t available = core.end - core.begin;
    if (available == 0) {
        BIO_set_retry_read(bio);
        *read = 0;
        return 0;
    }
    const std::size_t taken = std::min(size, available);
    std::memcpy(into, core.input.get() + core.begin, taken);
    core.begin += taken;
    if (core.begin == core.end) core.begin = core.end = 0;
    *read = taken;
    return 1;
}

// The library's writes are gathered, and sent once its call has returned.
// No exception may cross the library's frames: a failed allocation is a failed write.
int output_write(BIO* bio, const char* bytes, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    try {
        core_of(bio).output.append(bytes, size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *written = size;
    return 1;
}

const BIO_METHOD* socket_method() {
    static const BIO_METHOD* const method = new_source_sink_bio_method("TLS stream socket", input_read, output_write);
    return method;
}

}  // namespace

Core::Core(boost::asio::ip::tcp::socket socket_value, SSL* ssl_value)
    : socket(std::move(socket_value)), ssl(ssl_value), input(std::make_unique_for_overwrite<char[]>(kInputSize)) {}

Core::~Core() { SSL_free(ssl); }

Step perform(Core& core, Action action, void* data, std::size_t size) {
    ERR_clear_error();
    std::size_t transferred = 0;
    int result = 0;
    switch (action) {
        case Action::Handshake: result = SSL_do_handshake(core.ssl); break;
        case Action::Read: result = SSL_read_ex(core.ssl, data, size, &transferred); break;
        case Action::Write: result = SSL_write_ex(core.ssl, data, size, &transferred); break;
        case Action::Shutdown:
            // The first call sends close_notify; the second waits for the peer's.
            result = SSL_shutdown(core.ssl);
            if (result == 0) result = SSL_shutdown(core.ssl);
            break;
        case Action::ReceiveFirst: return Step{Next::Done, {}, 0};
    }
    if (result > 0) return Step{Next::Done, {}, transferred};
    const int kind = SSL_get_error(core.ssl, result);
    const auto packed = ERR_get_error();
    const auto library_error = [&] {
        return boost::system::error_code(static_cast<int>(packed), boost::asio::error::get_ssl_category());
    };
    switch (kind) {
        case SSL_ERROR_WANT_READ: return Step{Next::WantInput, {}, 0};
        case SSL_ERROR_WANT_WRITE: return Step{Next::Unsupported, {}, 0};
        case SSL_ERROR_ZERO_RETURN: return Step{Next::Done, boost::asio::error::eof, 0};
        case SSL_ERROR_SYSCALL:
            if (packed == 0) return Step{Next::Done, boost::asio::ssl::error::unspecified_system_error, 0};
            return Step{Next::Done, library_error(), 0};
        case SSL_ERROR_SSL: return Step{Next::Done, library_error(), 0};
        default: return Step{Next::Done, boost::asio::ssl::error::unexpected_result, 0};
    }
}

boost::system::error_code send_now(Core& core) {
    if (core.flushing || core.output.empty()) return {};
    std::size_t sent = 0;
    boost::system::error_code failure;
    while (sent < core.output.size()) {
        const ssize_t n = ::send(core.socket.native_handle(), core.output.data() + sent, core.output.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failure.assign(errno, boost::system::system_category());
            core.output.clear();
            return failure;
        }
        break;
    }
    core.output.erase(0, sent);
    return failure;
}

boost::system::error_code ended(const Core& core) {
    if ((SSL_get_shutdown(core.ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return boost::asio::error::eof;
    return boost::asio::ssl::error::stream_truncated;
}

std::span<char> free_input(Core& core) {
    if (core.begin > 0) {
        std::memmove(core.input.get(), core.input.get() + core.begin, core.end - core.begin);
        core.end -= core.begin;
        core.begin = 0;
    }
    return {core.input.get() + core.end, kInputSize - core.end};
}

void commit_input(Core& core, std::size_t got) { core.end += std::min(got, kInputSize - core.end); }

}  // namespace stream_detail

errors::Result<TlsStream> TlsStream::server(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context) {
    const BIO_METHOD* method = stream_detail::socket_method();
    if (method == nullptr) return std::unexpected(openssl_error("no BIO method for TLS streams"));
    ERR_clear_error();
    SSL* ssl = SSL_new(context.native_handle());
    if (ssl == nullptr) return std::unexpected(openssl_error("cannot create a TLS connection"));
    auto core = std::make_unique<stream_detail::Core>(std::move(socket), ssl);
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return std::unexpected(openssl_error("cannot create a TLS connection"));
    BIO_set_data(bio, core.get());
    // One BIO both ways: the SSL object takes the one reference.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl);
    return TlsStream(std::move(core));
}

boost::system::error_code TlsStream::receive_now(std::size_t& received) {
    received = 0;
    const auto space = stream_detail::free_input(*core_);
    ssize_t got = 0;
    do {
        got = ::recv(core_->socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return boost::asio::error::would_block;
    if (got < 0) return {errno, boost::system::system_category()};
    if (got == 0) return boost::asio::error::eof;
    received = static_cast<std::size_t>(got);
    stream_detail::commit_input(*core_, received);
    return {};
}

boost::system::error_code TlsStream::read_now(boost::asio::mutable_buffer into, std::size_t& read) {
    read = 0;
    if (into.size() == 0) return {};
    auto& core = *core_;
    for (bool received = false;; received = true) {
        const auto step = stream_detail::perform(core, stream_detail::Action::Read, into.data(), into.size());
        // A read can make the library write (an alert): it goes out as after any call.
        const auto unsent = stream_detail::send_now(core);
        if (step.next == stream_detail::Next::Done) {
            read = step.transferred;
            return step.error ? step.error : unsent;
        }
        if (step.next != stream_detail::Next::WantInput || received) return boost::asio::error::would_block;
        std::size_t got = 0;
        const auto code = receive_now(got);
        if (code == boost::asio::error::eof) return stream_detail::ended(core);
        if (code) return code;  // would_block among them
    }
}

boost::system::error_code TlsStream::write_now(boost::asio::const_buffer bytes, std::size_t& written, bool& queued) {
    written = 0;
    queued = false;
    auto& core = *core_;
    if (bytes.size() == 0) return {};
    if (core.flushing || !core.output.empty()) return boost::asio::error::would_block;
    const auto step = stream_detail::perform(core, stream_detail::Action::Write, const_cast<void*>(bytes.data()),
                                             bytes.size());
    written = step.transferred;
    const auto unsent = stream_detail::send_now(core);
    queued = !core.output.empty();
    // A library that wants input first has written nothing: a waiting write calls it again.
    if (step.next != stream_detail::Next::Done) return boost::asio::error::would_block;
    if (step.error) return step.error;
    return unsent;
}

}  // namespace kestrune::common::tls
