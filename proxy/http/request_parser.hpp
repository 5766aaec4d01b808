#pragma once
// The HTTP/1.x request parser: Beast's parsing state machine with our own
// storage. Header lines go straight into a list (no per-line size limit of
// Beast's field container, so a 100 KiB cookie is as fine as the overall
// header limit allows), and body bytes are only counted: the handler never
// reads a request body, the server drains it.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace debcache {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    std::string method;
    std::string target;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> fields;
    uint64_t bodyBytes = 0;  // request body bytes read and dropped so far

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, string_view methodText, string_view requestTarget,
                         int httpVersion, error_code&) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(requestTarget.data(), requestTarget.size());
        version = static_cast<unsigned>(httpVersion);
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       error_code&) override {
        fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override {
        bodyBytes += body.size();
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        bodyBytes += body.size();
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace debcache
