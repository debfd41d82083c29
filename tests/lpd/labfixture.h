// Test fixture of the listener tests in the test network: the network and
// the device simulator once per suite, a listener of its own for each test.
#pragma once

#include <gtest/gtest.h>

#include "lab.h"

class LabFixture : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        labUp();
        sim_ = new Simulator;
        ASSERT_TRUE(sim_->start());
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(lpd_.start()) << lpd_.log(); }

    static inline Simulator* sim_ = nullptr;
    Listener lpd_;
};
