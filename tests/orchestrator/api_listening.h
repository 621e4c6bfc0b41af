// Whether a started node's API bound its port: a test whose API did not
// bind would otherwise pass beside another test's listener on that port.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "api/server.h"
#include "orchestrator/orchestrator.h"

namespace torvane::orchestrator::steps {

inline ::testing::AssertionResult apiListening(const Orchestrator& o) {
  if (o.apiServer() == nullptr) return ::testing::AssertionFailure() << "the node has no API server";
  if (!o.apiServer()->WaitListening(std::chrono::seconds(30)))
    return ::testing::AssertionFailure() << "the node's API did not bind its port";
  return ::testing::AssertionSuccess();
}

}  // namespace torvane::orchestrator::steps
