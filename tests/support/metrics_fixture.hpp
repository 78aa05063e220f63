#pragma once

// The fixture of tests that emit metrics: every test starts with no metric settings
// stored and no recorder installed, and leaves it so.

#include <memory>

#include <gtest/gtest.h>

#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/recorder/orbel_metrics_recorder.hpp"
#include "common/observability/metrics/settings.hpp"

namespace kestrune::testing {

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    // Stores the three write-once settings; fails the test when one is stored already.
    static void store_settings(bool include_tenant, common::metrics::OwnedLabels dimensions,
                               const common::metrics::MetricSet& blocked = {});
    // Stores settings without dimensions and installs the real recorder, returned so that
    // the test can read its cells.
    static std::shared_ptr<common::metrics::recorder::OrbelMetricsRecorder> install_recorder(bool include_tenant);

private:
    static void clean();
};

}  // namespace kestrune::testing
