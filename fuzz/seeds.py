#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

The seeds are small, hand-made inputs in the shapes the daemon really meets:
the backend's messages, config.json and idtags.json, driver parameters of
every family, register images of SunSpec devices, the SMA meter's datagram,
the EM-PRO's answers and mbprobe command lines. Run it again after changing
a seed here; it replaces the files it writes and leaves others alone.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


TCP = {"ConnectionType": "TCP", "DeviceId": 1, "Tcp": {"Host": "192.0.2.10", "Port": 502}}
RTU = {"ConnectionType": "RTU", "DeviceId": 7,
       "Rtu": {"SerialPort": "/dev/ttyUSB0", "Parity": "EVEN", "StopBits": 1, "DataBits": 8, "Speed": 9600},
       "ByteOrder": "LITTLE_ENDIAN", "WordOrder": "LOW_WORD_FIRST"}

SITE = {
    "DeviceConfigurations": {
        "grid": {"DriverType": "METER", "DriverParams": {"RegisterOffset": 40000, "Modbus": TCP},
                 "Name": "Grid meter", "MaxCurrentPhase1": 32, "MaxCurrentPhase2": 32, "MaxCurrentPhase3": 32,
                 "IsMainMeter": True, "PhaseMapping": {"L1": 1, "L2": 2, "L3": 3}},
        "cp1": {"DriverType": "ALFEN", "DriverParams": {"MaxCurrent": 16, "Mode": "SOCKET", "Modbus": TCP},
                "ParentDeviceId": "grid", "Name": "Charger 1", "MaxCurrentPhase1": 16, "MaxCurrentPhase2": 16,
                "MaxCurrentPhase3": 16, "MinCurrentPhase1": 6, "MinCurrentPhase2": 6, "MinCurrentPhase3": 6,
                "AvailableCurrentSteps": [6, 10, 16], "PhaseMapping": {"L1": 2, "L2": 3, "L3": 1},
                "EvseControllerId": "evse-1"},
        "pv": {"DriverType": "INVERTER", "DriverParams": {"RegisterOffset": 40000, "Modbus": TCP},
               "ParentDeviceId": "grid", "Name": "PV", "GreenEnergy": True,
               "PhaseMapping": {"L1": 1, "L2": 2, "L3": 3}},
    },
    "RootDeviceID": "grid",
    "AvailableGridCurrent": 96,
    "Strategy": "EQUAL_DISTRIBUTION",
    "StrategyParameters": {"GreenEnergyOnly": False, "PriorityDevices": {"cp1": 2}},
    "HeartbeatInterval": 60000000000,
    "PollingInterval": 5000000000,
    "UpdateInterval": 10000000000,
    "CollectMetrics": True,
    "DryRun": False,
}

AC_STATE = {
    "powerReading": {"ac": {"voltage": {"l1N": 230.1, "l2N": 229.8, "l3N": 231},
                            "current": {"l1": 6.5, "l2": 0, "l3": 7},
                            "power": {"l1": 1495.6, "l2": 0, "l3": 1617, "total": 3112.6}},
                     "timestamp": "2024-12-14T10:00:00.123456789+01:00"},
    "energyReading": {"importTotal": 123456, "exportTotal": 7, "timestamp": "2024-12-14T10:00:00Z"},
    "requestedCurrent": 48,
    "idTag": "04A1B2C3",
    "additional": {"registerLayoutVersion": "108", "socket": {"state": "C2", "phases": [1, 2, 3]}},
}

IDTAGS = {
    "04A1B2C3": {"ID": "04A1B2C3", "Properties": [{"ID": "charge_mode", "Content": "min_local"}, None]},
    "tag2": {"ID": "tag2", "Properties": None},
}


def seeds_json():
    write("json", "site", json.dumps(SITE, indent=2))
    write("json", "escapes", r'{"a\u00e9":"\ud83d\ude00 \u003c\/\"\\\b\f\n\r\t","b":["\u2028",""]}')
    write("json", "numbers", "[0,-0,1.5e3,-2.25E-2,1e308,5e-324,123456789012345678901234567890,0.1,-1e-400]")
    write("json", "nested", '{"a":[[[{"b":[{},[],null,true,false]}]]]}')
    write("json", "spaces", ' \t\n{ "k" : [ 1 , "x" ] }\r\n')


def seeds_records():
    write("records", "site", compact(SITE))
    lower = {k.lower(): v for k, v in SITE.items()}
    write("records", "site-lowercase-keys", compact(lower))
    write("records", "device", compact({"drivertype": "GENERIC", "DriverParams": None, "parentdeviceid": "grid",
                                        "PhaseMapping": {"L1": 1, "L2": 2, "L3": 0}}))
    write("records", "state-ac", compact(AC_STATE))
    write("records", "state-dc", compact({"powerReading": {"dc": {"voltage": 400, "current": 10, "power": 4000},
                                                           "timestamp": "0001-01-01T00:00:00Z"},
                                          "stateOfCharge": {"value": 0.55, "timestamp": "2024-01-01T00:00:00-05:30"},
                                          "error": "read voltages: i/o timeout",
                                          "errorAt": "2024-12-14T10:00:05.5Z"}))
    write("records", "states", compact({"cp1": AC_STATE, "pv": {}}))
    write("records", "idtags", compact(IDTAGS))
    write("records", "idtag-list", compact(list(IDTAGS.values())))
    write("records", "metadata", compact({"Model": "NG910", "SerialNumber": "ACE0001", "FirmwareVersion": "6.1.0",
                                          "Additional": {"Manufacturer": "Alfen", "Options": ""}}))
    write("records", "target", compact({"CurrentPhase1": 16, "CurrentPhase2": 6.5, "CurrentPhase3": None,
                                        "CurrentTotal": 22.5}))
    write("records", "heartbeat", compact({"ProjectID": "site-1", "Timestamp": "2024-12-14T10:00:00+01:00"}))


def seeds_backend():
    write("backend", "site-configuration", compact(SITE))
    write("backend", "id-tags", compact({"IdTags": list(IDTAGS.values()) + [{"ID": "", "Properties": []}]}))
    write("backend", "transaction-started", compact({"EvseControllerId": "evse-1", "IdTag": "04A1B2C3"}))
    write("backend", "test-device", compact({"ID": "cp1", "Config": SITE["DeviceConfigurations"]["cp1"]}))
    write("backend", "test-device-no-driver", compact({"ID": "x", "Config": {"Name": "nothing"}}))


def site(strategy, params, states, sessions=None, grid=96):
    s = json.loads(json.dumps(SITE))
    s["Strategy"] = strategy
    s["StrategyParameters"] = params
    s["AvailableGridCurrent"] = grid
    s["DeviceConfigurations"]["cp2"] = {"DriverType": "BENDER", "DriverParams": {"Modbus": TCP},
                                        "ParentDeviceId": "grid", "MaxCurrentPhase1": 32, "MinCurrentPhase1": 6,
                                        "PhaseMapping": {"L1": 3}, "EvseControllerId": "evse-2"}
    return {"Config": s, "States": states, "Sessions": sessions or {}}


def seeds_strategy():
    pv = {"powerReading": {"ac": {"current": {"l1": 10, "l2": 10, "l3": 10}, "power": {"total": -6900}},
                           "timestamp": "2024-12-14T10:00:00Z"}}
    grid = {"powerReading": {"ac": {"current": {"l1": 20, "l2": 12, "l3": 15}, "power": {"total": 10810}},
                             "timestamp": "2024-12-14T10:00:00Z"}}
    states = {"grid": grid, "pv": pv, "cp1": AC_STATE, "cp2": {"requestedCurrent": 16}}
    write("strategy", "equal-distribution", compact(site("EQUAL_DISTRIBUTION", SITE["StrategyParameters"], states)))
    write("strategy", "equal-distribution-green", compact(site("EQUAL_DISTRIBUTION", {"GreenEnergyOnly": True},
                                                               states)))
    sessions = {"evse-1": IDTAGS["04A1B2C3"],
                "evse-2": {"ID": "t", "Properties": [{"ID": "charge_mode", "Content": "now"}]}}
    write("strategy", "dynamic-charge-mode", compact(site("DYNAMIC_CHARGE_MODE",
                                                          {"CollectMetrics": True, "DefaultChargeMode": "local"},
                                                          states, sessions)))
    write("strategy", "demo", compact(site("DEMO", None, states)))


def seeds_driverparams():
    write("driverparams", "alfen", compact({"MaxCurrent": 32, "Mode": "SCN_MASTER", "Modbus": TCP}))
    write("driverparams", "connection-rtu", compact({"Modbus": RTU}))
    write("driverparams", "hypercharger", compact({"ConnectorNumber": 2, "Modbus": TCP}))
    write("driverparams", "huawei", compact({"Mode": "SOLAR", "Modbus": TCP}))
    write("driverparams", "plexlog", compact({"Mode": "GRID", "Modbus": TCP}))
    write("driverparams", "sunspec", compact({"RegisterOffset": 40000, "Modbus": TCP}))
    write("driverparams", "sma-energy-meter", compact({"NetworkInterfaceName": "lo", "IpV4": "192.0.2.7"}))
    write("driverparams", "empro", compact({"ApiEndpoint": "http://192.0.2.8/api/"}))
    write("driverparams", "generic", compact(GENERIC))


def value(register, kind="holding", data_type="uint16", scaling=None):
    v = {"register": register, "registerType": kind, "dataType": data_type}
    if scaling:
        v["scaling"] = scaling
    return v


GENERIC = {
    "modbus": dict(TCP, ByteOrder="BIG_ENDIAN", WordOrder="HIGH_WORD_FIRST"),
    "template": {
        "power": {"l1": {"calculation": "none", "value1": value(0, "input", "float32")},
                  "l2": {"calculation": "none", "value1": value(2, "input", "float32")},
                  "l3": {"calculation": "none", "value1": value(4, "input", "float32")},
                  "total": {"calculation": "difference", "value1": value(6, "input", "int32"),
                            "value2": value(8, "input", "int32")}},
        "voltageLineToNeutral": {"l1n": {"calculation": "none",
                                         "value1": value(10, "holding", "uint16",
                                                         {"type": "fixed", "base": 10, "exponent": -1})}},
        "current": {"l1": {"calculation": "none",
                           "value1": value(11, "holding", "int16",
                                           {"type": "register", "base": 10, "register": 12,
                                            "registerType": "holding", "dataType": "int16"})}},
        "energyImport": {"total": {"calculation": "sum", "value1": value(20, "holding", "uint32"),
                                   "value2": value(22, "holding", "uint32",
                                                   {"type": "register", "register": 24,
                                                    "registerType": "holding", "dataType": "uint16"})}},
        "battery": {"stateOfCharge": {"calculation": "none", "value1": value(30, "holding", "uint16")}},
    },
}


def seeds_generic():
    regs = struct.pack(">fff", 1495.5, 0.0, -12.25) + struct.pack(">ii", 4000, -250)
    regs += struct.pack(">HhhII", 2301, 65, -1, 123456, 7) + struct.pack(">HH", 10, 55)
    write("generic", "template", compact(GENERIC).encode() + b"\0" + regs)
    little = json.loads(json.dumps(GENERIC))
    little["modbus"]["ByteOrder"] = "LITTLE_ENDIAN"
    little["modbus"]["WordOrder"] = "LOW_WORD_FIRST"
    write("generic", "template-little-endian", compact(little).encode() + b"\0" + bytes(range(64)))
    write("generic", "template-short-answer", compact(GENERIC).encode() + b"\0\x01\x02\x03")


def sma_datagram(blocks):
    head = b"SMA\0" + bytes([0x00, 0x04, 0x02, 0xA0, 0, 0, 0, 1, 0x02, 0x44, 0x00, 0x10])
    head += struct.pack(">HHII", 0x6069, 0x0174, 3004000123, 0x0A0B0C0D)
    return head + blocks + b"\0\0\0\0"


def seeds_smadatagram():
    blocks = b""
    for value_id, v in [(1, 31505), (2, 0), (21, 10000), (22, 0), (41, 12000), (42, 0), (61, 9000), (62, 0),
                        (31, 4567), (51, 5678), (71, 3456), (32, 230100), (52, 229800), (72, 231000)]:
        blocks += bytes([0, value_id, 4, 0]) + struct.pack(">I", v)
    blocks += bytes([0, 1, 8, 0]) + struct.pack(">Q", 123456789)
    blocks += bytes([144, 0, 0, 0, 2, 0, 18, 0x52])
    blocks += bytes([0, 99, 200, 0]) + b"\1\2\3\4"
    write("smadatagram", "meter", sma_datagram(blocks))
    write("smadatagram", "version-high-release", sma_datagram(bytes([144, 0, 0, 0, 1, 2, 3, 0xE9])))
    write("smadatagram", "empty", sma_datagram(b""))


def text_regs(text, n):
    b = (text if isinstance(text, bytes) else text.encode()).ljust(2 * n, b"\0")
    return list(struct.unpack(">%dH" % n, b[: 2 * n]))


def common_model(version="2.3.4", length=66):
    # Devices built before the pad register was added have 65 registers.
    data = (text_regs("SMA", 16) + text_regs("STP 10.0", 16) + text_regs("opt", 8) +
            text_regs(version, 8) + text_regs("SN3004000123", 16) + [1, 0x8000])
    return [1, length] + data[:length]


def s16(v):
    return v & 0xFFFF


def acc32(v):
    return [v >> 16 & 0xFFFF, v & 0xFFFF]


def acc64(v):
    return [v >> 48 & 0xFFFF, v >> 32 & 0xFFFF, v >> 16 & 0xFFFF, v & 0xFFFF]


def float32(v):
    return list(struct.unpack(">HH", struct.pack(">f", v)))


NAN = float("nan")


def inverter_model(model=103):
    # currents and their scale factor, voltages and theirs, watts, hertz, ...; 50 registers
    data = [2100, 700, 700, 700, 0xFFFE, 4001, 4002, 3999, 2305, 2310, 2299, 0xFFFF, 1500, 0, 5000, 0xFFFE]
    data += [0xFFFF] * (50 - len(data))
    data[31] = 350  # cabinet temperature
    data[35] = 0xFFFF  # its scale factor
    return [model, 50] + data


def meter_model(model=203):
    data = [150, 50, 50, 50, 0xFFFE, 2301, 2301, 2302, 2299, 3985, 3990, 3980, 3986, 0xFFFF, 5000, 0xFFFE,
            10810, 3600, 3600, 3610, 0]
    data += [0x8000] * (105 - len(data))
    return [model, 105] + data


def signed_meter_model(model=203):
    """A main meter that signs its currents by direction, feeding in on L1
    (-8 A, -1840 W), with acc32 energy counters close to their wrap."""
    data = [s16(-500), s16(-800), 200, 100, s16(-2), 2300, 2300, 2310, 2320, 4000, 3990, 4000, 4010, s16(-1),
            5000, s16(-2), s16(-1150), s16(-1840), 460, 230, 0]
    data += [0x8000] * (105 - len(data))
    data[36:38] = acc32(4294967295)  # exported Wh
    data[44:46] = acc32(4000000000)  # imported Wh
    data[52] = 0
    return [model, 105] + data


def single_phase_meter_model(model=201):
    """What a single-phase meter leaves out holds the markers: 0x8000 in the
    signed fields it lacks, a power scale factor not implemented."""
    data = [s16(-300), s16(-300), 0x8000, 0x8000, s16(-1), 231, 231, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0,
            5000, s16(-2), s16(-690), s16(-690), 0x8000, 0x8000, 0x8000]
    data += [0x8000] * (105 - len(data))
    return [model, 105] + data


def split_phase_meter_model():
    data = [250, 150, s16(-100), 0x8000, s16(-1), 120, 121, 119, 0x8000, 240, 240, 0x8000, 0x8000, 0,
            6000, s16(-2), 620, 1810, s16(-1190), 0x8000, 0]
    data += [0x8000] * (105 - len(data))
    return [202, 105] + data


def float_meter_model(model=213):
    """124 registers of floats, NaN where the meter has nothing."""
    values = [-5.0, -8.0, 2.0, 1.0, 230.0, 230.0, 231.0, 232.0, NAN, 399.0, 400.0, 401.0, 50.0,
              -1150.0, -1840.0, 460.0, 230.0]
    data = []
    for v in values:
        data += float32(v)
    while len(data) < 124:
        data += float32(NAN)
    data[58:60] = float32(1.5e10)
    return [model, 124] + data[:124]


def measurements_model():
    """Model 122: the lifetime energy an acc64 counter past 2^32."""
    data = [0xFFFF] * 44
    data[3:7] = acc64(0x1_2345_6789_ABCD)
    return [122, 44] + data


def storage_model():
    data = [10000, 5000, 0, 0xFFFF, 100, 100, 0xFFFF, 1, 20, 55, 95, 512, 0xFFFF]
    data += [0xFFFF] * (24 - len(data))
    return [124, 24] + data


def image(selector, models):
    regs = [0x5375, 0x6E53]
    for m in models:
        regs += m
    regs += [0xFFFF, 0]
    return bytes([selector]) + struct.pack(">%dH" % len(regs), *regs)


def seeds_sunspec():
    write("sunspec", "probe-inverter", image(0, [common_model(), inverter_model(103)]))
    write("sunspec", "probe-meter-vendor", image(0, [common_model(), [64001, 4, 1, 2, 3, 4], meter_model(201)]))
    write("sunspec", "meter", image(1, [common_model(), meter_model(203)]))
    # Texts from registers need not be UTF-8; metadata is published as JSON.
    write("sunspec", "meter-invalid-utf8-version",
          image(1, [common_model(b"2.3.4\0\0\0\xff\xff\xfe\xc0"), meter_model(203)]))
    write("sunspec", "inverter", image(2, [common_model(), inverter_model(101)]))
    write("sunspec", "storage", image(3, [common_model(), inverter_model(101), storage_model()]))
    write("sunspec", "no-marker", bytes([0]) + b"NotS" + bytes(8))
    # Devices as they are in the field.
    write("sunspec", "meter-signed-currents-common-65",
          image(1, [common_model(length=65), measurements_model(), signed_meter_model(203)]))
    write("sunspec", "probe-meter-signed-currents", image(0, [common_model(length=65), signed_meter_model(204)]))
    write("sunspec", "meter-single-phase-markers", image(1, [common_model(), single_phase_meter_model()]))
    write("sunspec", "meter-split-phase", image(1, [common_model(), split_phase_meter_model()]))
    write("sunspec", "meter-float-nan", image(1, [common_model(), float_meter_model(213)]))
    write("sunspec", "meter-float-single-phase", image(1, [common_model(length=65), float_meter_model(211)]))
    write("sunspec", "inverter-split-phase", image(2, [common_model(), inverter_model(102)]))
    write("sunspec", "storage-common-65", image(3, [common_model(length=65), inverter_model(101), measurements_model(),
                                                    storage_model()]))


def seeds_empro():
    info = compact({"Items": [{"Id": "name", "Value": "EM-PRO"}, {"Id": "serial-number", "Value": 1234567},
                              {"Id": "fw", "Value": 2.1}, {"Id": "other", "Value": {"a": [1, None]}}],
                    "Timestamp": "2024-12-14T10:00:00+01:00"})
    items = [{"Id": i, "Value": v} for i, v in [("u1", 230.5), ("u2", 229.9), ("u3", 231.2), ("u12", 399.1),
                                                 ("u23", 398.7), ("u31", 400.2), ("i1", 6.1), ("i2", 6.2),
                                                 ("i3", None), ("p1", 1400), ("p2", 1410), ("p3", -5), ("p", 2805)]]
    meas = compact({"Timestamp": "2024-12-14T10:00:00+01:00", "Items": items})
    write("empro", "answers", info + "\0" + meas)
    # A meter that signs its currents by direction, feeding in on L1.
    signed = [{"Id": i, "Value": v} for i, v in [("i1", -8.0), ("i2", 2.5), ("i3", -0.0), ("p1", -1840),
                                                  ("p2", 575), ("p3", 0), ("p", -1265)]]
    write("empro", "signed-currents", info + "\0" + compact({"Items": signed}))
    write("empro", "keys-in-any-case", '{"items":[{"ID":"u1","VALUE":230.5},{"id":"p","value":-1500}],"extra":1}')
    write("empro", "html-error-page", "<html><body><h1>404 Not Found</h1></body></html>")


def seeds_mbprobe():
    for name, args in [("defaults", []),
                       ("host-port", ["-host", "192.0.2.9", "-port", "502"]),
                       ("equals", ["--host=192.0.2.9", "--port=502", "--device=3", "--offset=0"]),
                       ("bases", ["-offset", "0x9C40", "-port", "0o1750", "-device", "0b11", "-verbose=F"]),
                       ("underscores", ["-offset", "40_001", "-port", "+77"]),
                       ("help", ["-h"]),
                       ("unknown", ["-x"]),
                       ("range", ["-port", "99999999999999999999"]),
                       ("end", ["--", "-port", "7"])]:
        write("mbprobe", name, "\0".join(args))


if __name__ == "__main__":
    seeds_json()
    seeds_records()
    seeds_backend()
    seeds_strategy()
    seeds_driverparams()
    seeds_generic()
    seeds_smadatagram()
    seeds_sunspec()
    seeds_empro()
    seeds_mbprobe()
