// The test Acme of this test program, shared by its suites: the program
// keeps one connection to Acme for its whole life, so one server serves
// them all, posted in the namespace directory that NAMESPACE names.
#ifndef TAVELO_TESTS_APP_FRONTEND_ACME_ENV_H_
#define TAVELO_TESTS_APP_FRONTEND_ACME_ENV_H_

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/acme/fake_acme.h"

namespace tavelo::app {

inline testing::FakeAcme& FrontendAcme() {
  static testing::FakeAcme* acme = [] {
    auto* a = new testing::FakeAcme;
    EXPECT_TRUE(a->Start(std::getenv("NAMESPACE")).has_value());
    return a;
  }();
  return *acme;
}

}  // namespace tavelo::app

#endif  // TAVELO_TESTS_APP_FRONTEND_ACME_ENV_H_
