#pragma once

// Shared by the metrics tests: every test starts with no settings stored and no
// recorder installed, and leaves it so.

#include <gtest/gtest.h>

#include "common/metrics/emit.hpp"
#include "common/metrics/settings.hpp"

namespace kestrune::testing {

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    static void store_settings(bool include_tenant, common::metrics::OwnedLabels dimensions,
                               const common::metrics::MetricSet& blocked = {}) {
        ASSERT_TRUE(common::metrics::init_blocked_metrics(blocked));
        ASSERT_TRUE(common::metrics::init_include_tenant_dimension(include_tenant));
        ASSERT_TRUE(common::metrics::init_additional_dimensions(std::move(dimensions)));
    }

private:
    static void clean() {
        common::metrics::set_recorder(nullptr);
        common::metrics::reset_metric_settings_for_tests();
    }
};

}  // namespace kestrune::testing
