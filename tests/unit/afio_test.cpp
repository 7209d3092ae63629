// The alternate-function I/O block through the bus: its registers kept as written, the debug
// port's configuration write-only, and the USART3 remap (not modelled) logged.
#include "model_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace modeltest;

class AfioTest : public ModelTest {
  protected:
    AfioTest() { wr(kRccApb2Enr, kApb2Afio); }
    static constexpr uint32_t kMapr = kAfio + 0x04, kExticr2 = kAfio + 0x0C;
};

TEST_F(AfioTest, RegistersKeepWhatIsWrittenButTheDebugPortConfigurationReadsZero) {
    wr(kExticr2, 0x1234);
    EXPECT_EQ(rd(kExticr2), 0x1234u);
    wr(kMapr, (2u << 24) | 0x1u); // SWJ_CFG: JTAG off, SWD on; SPI1 remap
    EXPECT_EQ(rd(kMapr), 0x1u);
    EXPECT_EQ(logged("USART3 remap"), 0u);
}

TEST_F(AfioTest, TheUsart3RemapIsLoggedForItsPinsStayPB10AndPB11) {
    for (uint32_t remap : {1u << 4, 3u << 4}) {
        SCOPED_TRACE(remap);
        board.log().clear();
        wr(kMapr, remap);
        EXPECT_GT(logged("USART3 remap is not modelled"), 0u);
    }
}

} // namespace
