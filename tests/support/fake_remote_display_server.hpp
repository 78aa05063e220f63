#pragma once

// A loopback remote-display server for the WebSocket path's tests and tools: TLS with a
// certificate for "localhost" and 127.0.0.1 from a CA of its own (`ca_file()`), our
// WebSocket layer in the server role, and a script for what it does once the first
// message (the connection request) has arrived. It listens on 127.0.0.1 on a port the
// system chose and runs on its own thread, so a test drives the gateway side on any
// io_context it likes (a manual clock included).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/websocket_protocol/message.hpp"

namespace kestrune::testing {

// One step of the server after the first message; steps run in order.
struct FakeServerStep {
    enum class Kind : std::uint8_t {
        Confirm,  // sends a ConnectionConfirm with `value` as connection id
        Abort,    // sends a ConnectionAbort with `value` as reason (its 32 bits)
        Silence,  // reads and records, answers nothing, never closes
        Close,    // sends a close frame (code, reason), then waits for the peer's close
        Drop,     // ends TCP without a close frame
        Echo,     // sends every text and binary message back, returns a close and ends
    };
    Kind kind = Kind::Echo;
    std::uint32_t value = 0;
    http::websocket_protocol::CloseFrame close{};

    static FakeServerStep confirm(std::uint32_t connection_id = 7) { return {Kind::Confirm, connection_id, {}}; }
    static FakeServerStep abort(std::int32_t reason) { return {Kind::Abort, static_cast<std::uint32_t>(reason), {}}; }
    static FakeServerStep silence() { return {Kind::Silence, 0, {}}; }
    static FakeServerStep close_with(std::uint16_t code, std::string reason) {
        return {Kind::Close, 0, {code, std::move(reason)}};
    }
    static FakeServerStep drop() { return {Kind::Drop, 0, {}}; }
    static FakeServerStep echo() { return {Kind::Echo, 0, {}}; }
};

// A ping the server received: on its `connection`-th connection (0 first), `at` after the
// server started.
struct FakePing {
    std::size_t connection = 0;
    std::chrono::steady_clock::duration at{};
};

// How the server answers the upgrade request.
enum class FakeUpgrade : std::uint8_t {
    Accept,     // a proper 101
    WrongKey,   // a 101 with a Sec-WebSocket-Accept of another key
    Extension,  // a 101 that names permessage-deflate
    Refuse,     // 403 Forbidden, then close
    Silent,     // reads the request and never answers
};

struct FakeRemoteDisplayOptions {
    FakeUpgrade upgrade = FakeUpgrade::Accept;
    std::vector<FakeServerStep> script{FakeServerStep::confirm(), FakeServerStep::echo()};
};

class FakeRemoteDisplayServer {
public:
    explicit FakeRemoteDisplayServer(FakeRemoteDisplayOptions options = {});
    ~FakeRemoteDisplayServer();
    FakeRemoteDisplayServer(const FakeRemoteDisplayServer&) = delete;
    FakeRemoteDisplayServer& operator=(const FakeRemoteDisplayServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // The PEM file of the CA that issued the server's certificate.
    [[nodiscard]] const std::filesystem::path& ca_file() const;

    // The head of each upgrade request as it arrived, in arrival order.
    [[nodiscard]] std::vector<std::string> upgrade_requests() const;
    // Text, binary and close messages received on every connection, in arrival order
    // (the first message of each connection included), from the `first`-th on.
    [[nodiscard]] std::vector<http::websocket_protocol::Message> messages(std::size_t first = 0) const;
    // Pings received on every connection, in arrival order, from the `first`-th on.
    [[nodiscard]] std::vector<FakePing> pings(std::size_t first = 0) const;
    // TCP connections accepted so far.
    [[nodiscard]] std::size_t connections() const;
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `count` messages have arrived (or `timeout` passed); true when they did.
    bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
