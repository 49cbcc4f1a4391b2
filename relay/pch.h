// Precompiled header of the relay's Asio/Beast units.
#pragma once
#include <utility>  // g++ 12 needs it before Asio

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
