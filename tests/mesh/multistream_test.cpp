// multistream-select over a real loopback socket, with the orderings other implementations use.
#include <gtest/gtest.h>

#include "mesh/io_thread.hpp"
#include "mesh/multistream_message.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/tcp_byte_stream.hpp"

namespace velto::p2p {
namespace {

struct SocketPair {
  std::unique_ptr<TcpByteStream> client, server;
};

Task<SocketPair> Connected() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::make_unique<TcpByteStream>(std::move(client)),
                       std::make_unique<TcpByteStream>(std::move(server))};
}

Bytes Messages(std::initializer_list<std::string_view> texts) {
  Bytes out;
  for (auto t : texts) AppendMultistreamMessage(out, t);
  return out;
}

// A dialer that writes everything at once, before any answer (go's lazy select does so): the
// listener answers each proposal and leaves what follows the accepted one in the stream.
TEST(MultistreamSelect, ListenerAnswersEagerProposalsAndKeepsWhatFollows) {
  struct Case {
    std::vector<std::string_view> proposals;
    std::string answers;  // what the listener writes after its header, as text
  };
  for (const auto& c : std::vector<Case>{
           {{"/velto/x/1.0.0"}, "/velto/x/1.0.0"},
           {{"ls", "/velto/x/1.0.0"}, "na /velto/x/1.0.0"},
           {{"/tls/1.0.0", "/velto/x/1.0.0"}, "na /velto/x/1.0.0"},
       }) {
    IoThread io;
    auto [accepted, rest, answers] =
        io.Run([&]() -> Task<std::tuple<std::string, std::string, std::string>> {
          auto pair = co_await Connected();
          Bytes out = Messages({kMultistreamHeader});
          for (auto p : c.proposals) AppendMultistreamMessage(out, p);
          Append(out, AsBytes("early data"));
          co_await pair.client->Write(out);
          const std::vector<std::string> supported(1, "/velto/x/1.0.0");
          std::string accepted = co_await AcceptProtocol(*pair.server, supported);
          Bytes restBuf(10);
          co_await ReadExact(*pair.server, restBuf);
          std::string header = co_await ReadMultistreamMessage(*pair.client);
          std::string answers;
          for (std::size_t i = 0; i < c.proposals.size(); ++i)
            answers += (i ? " " : "") + co_await ReadMultistreamMessage(*pair.client);
          if (header != kMultistreamHeader) answers = "bad header " + header;
          co_return std::tuple{accepted, AsString(restBuf), answers};
        }());
    EXPECT_EQ(accepted, "/velto/x/1.0.0");
    EXPECT_EQ(rest, "early data");
    EXPECT_EQ(answers, c.answers);
  }
}

// The listener runs on its own task and owns its end; it ends when the dialer's end closes.
Task<std::string> Negotiate(std::vector<std::string> wanted) {
  auto pair = std::make_shared<SocketPair>(co_await Connected());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [pair]() -> Task<> {
        const std::vector<std::string> supported(1, "/b/1.0.0");
        co_await AcceptProtocol(*pair->server, supported);
      },
      asio::detached);
  std::string chosen = co_await SelectProtocol(*pair->client, wanted);
  pair->client->Abort();
  co_return chosen;
}

TEST(MultistreamSelect, DialerFallsBackAndFailsWhenNothingIsTaken) {
  IoThread io;
  EXPECT_EQ(io.Run(Negotiate({"/a/1.0.0", "/b/1.0.0"})), "/b/1.0.0");
  EXPECT_THROW(io.Run(Negotiate({"/a/1.0.0"})), P2PError);
}

}  // namespace
}  // namespace velto::p2p
