/*
 * SetUp has to copy the root's handlers and level before it replaces them, since TearDown has only
 * those copies to restore from. A derived fixture that overrides either method must still call the
 * base one, or its records go uncaptured or its handler stays on the root for later tests.
 */
#pragma once
// A test fixture whose records on the root logger are captured, with the
// root's handlers and level put back after each test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/support/Logging.h"

class RootLogCapture : public ::testing::Test {
protected:
    explicit RootLogCapture(int level = Corvane::logging::DEBUG) : level_(level) {}
    void SetUp() override {
        saved_handlers_ = Corvane::logging::root_logger().handlers();
        saved_level_ = Corvane::logging::root_logger().level();
        capture_ = std::make_shared<Corvane::logging::CaptureHandler>();
        Corvane::logging::root_logger().set_handlers({capture_});
        Corvane::logging::root_logger().set_level(level_);
    }
    void TearDown() override {
        Corvane::logging::root_logger().set_handlers(saved_handlers_);
        // With no saved level there is no number to hand to set_level, so the root's level is
        // reset.
        if (saved_level_)
            Corvane::logging::root_logger().set_level(*saved_level_);
        else
            Corvane::logging::root_logger().reset_level();
    }
    std::vector<std::string> lines() const { return capture_->lines(); }
    std::shared_ptr<Corvane::logging::CaptureHandler> capture_;

private:
    int level_;
    std::vector<std::shared_ptr<Corvane::logging::Handler>> saved_handlers_;
    std::optional<int> saved_level_;
};
