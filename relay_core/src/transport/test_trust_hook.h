// For tests only: lets a test trust its own certificate authority in addition to the built-in
// roots. Nothing in the Python modules or the environment reaches this; only the C++ tests and a
// test extension module that is built with the tests and never installed call it.
#pragma once

#include <string>

namespace kestrune::relay::testing {

// Adds one PEM certificate to the roots of every HTTP client built from now on.
void add_trusted_test_root(std::string pem);

// Drops every root added by add_trusted_test_root.
void clear_trusted_test_roots();

}  // namespace kestrune::relay::testing
