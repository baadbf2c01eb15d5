// Whatever a charger does wrong on the wire, its driver reports a failed poll
// or write and reads it normally once it behaves again: refused connections,
// exception replies, answers too short, and silence in the middle of a poll.
#include "driver/drivertest.h"

namespace loadwarden::driver {
namespace {

using testing::ModbusFault;
using testing::ModbusServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;

struct Family {
  const char* type;
  std::string extra;      // parameters besides "Modbus"
  uint16_t secondRead;    // an address only the second request of a poll reads
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.type; }

const Family kFamilies[] = {
    {"ALFEN", R"("MaxCurrent":16,"Mode":"SOCKET",)", 338},
    {"AMPERFIED_CONNECT", "", 6},
    {"BENDER", "", 104},
    {"BENDER_SLAVE", "", 104},
    {"CHARGE_POST", "", 1010},
    {"COMPLEO", "", 275},
    {"ALPITRONIC_HYPERCHARGER", R"("ConnectorNumber":1,)", 101},
};

class ChargerFaults : public DriverTest, public ::testing::WithParamInterface<Family> {
 protected:
  ChargerFaults() {
    // Every register the families read exists (and reads 0), at the units they use.
    const std::vector<uint16_t> zeros(125, 0);
    for (uint8_t unit : {1, 200}) {
      for (uint32_t a = 0; a < 13000; a += 125) {
        charger_->setHolding(unit, static_cast<uint16_t>(a), zeros);
        charger_->setInput(unit, static_cast<uint16_t>(a), zeros);
      }
    }
    charger_->setInput(1, 4, {0x200});  // a layout the Amperfied driver knows
    charger_->setInput(1, 102, textRegisters("connect.business", 31));
  }

  DriverPtr make() {
    // The ChargePost listens on 1502 only, so every charger here does.
    return mustInit(GetParam().type, "{" + GetParam().extra + "\"Modbus\":" + charger_->paramsJson(1) + "}");
  }

  void expectRecovered(const DriverPtr& d) {
    charger_->clearFaults();
    EXPECT_EQ(errorOf(d->GetDeviceState(ctx_)), "");
    EXPECT_EQ(errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18})), "");
  }

  std::unique_ptr<ModbusServer> charger_ = ModbusServer::onFixedPort(1502);
};

TEST_P(ChargerFaults, AnExceptionOrAShortAnswerFailsOnlyThatPoll) {
  DriverPtr d = make();
  charger_->addFault(ModbusFault::exception(6).at(GetParam().secondRead));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), EndsWith("modbus exception 6 (server device busy)"));
  expectRecovered(d);

  charger_->addFault(ModbusFault::shortReply().at(GetParam().secondRead));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), EndsWith("invalid data in response"));
  expectRecovered(d);
}

TEST_P(ChargerFaults, AChargerThatFallsSilentMidPollFailsThatPoll) {
  DriverPtr d = make();
  charger_->addFault(ModbusFault::noReply().at(GetParam().secondRead));
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), EndsWith("request timed out"));
  expectRecovered(d);
}

TEST_P(ChargerFaults, ARefusedConnectionFailsEveryOperationThatNeedsTheCharger) {
  DriverPtr d = make();
  charger_->refuseConnections(true);
  EXPECT_THAT(errorOf(d->GetDeviceState(ctx_)), HasSubstr("connection refused"));
  const std::string metadata = errorOf(d->GetDeviceMetadata(ctx_));
  // Compleo's identity is optional, and Alfen's once read is kept.
  if (metadata != "") {
    EXPECT_THAT(metadata, HasSubstr("connection refused"));
  }
  const std::string apply = errorOf(d->ApplyTargetState(ctx_, TargetDeviceState{6, 6, 6, 18}));
  // ChargePost and a Bender slave take no limits and so need no connection.
  if (apply != "") {
    EXPECT_THAT(apply, HasSubstr("connection refused"));
  }
  charger_->refuseConnections(false);
  expectRecovered(d);
}

INSTANTIATE_TEST_SUITE_P(, ChargerFaults, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace loadwarden::driver
