#pragma once
// The development server's reading of a request: the head into its fields, with their number
// bounded, and the body dropped.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "devserver/boost_net.h"

namespace brivane {

// Reads one request head into its fields, bounding their number, and drops the body, bounding
// its size. Nothing of the body is kept.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_fields, std::size_t max_body) : max_fields_(max_fields), max_body_(max_body) {}

  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  int Version() const { return version_; }
  const http::fields& Fields() const { return fields_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       ErrorCode&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, ErrorCode& ec) override {
    if (++field_count_ > max_fields_) {
      ec = http::error::header_limit;
      return;
    }
    fields_.insert(name, value);
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(beast::string_view body, ErrorCode& ec) override { return drop(body.size(), ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    return drop(body.size(), ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t drop(std::size_t size, ErrorCode& ec) {
    body_seen_ += size;
    if (body_seen_ > max_body_) ec = http::error::body_limit;
    return size;
  }

  std::size_t max_fields_;
  std::size_t max_body_;
  std::size_t field_count_ = 0;
  std::size_t body_seen_ = 0;
  std::string method_;
  std::string target_;
  int version_ = 11;
  http::fields fields_;
};

}  // namespace brivane
