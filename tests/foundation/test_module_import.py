import json
import textwrap

from package_copies import make_package_copy, run_python

DISCLAIMER = (
    "*" * 50 + "\n"
    "免责声明：\n"
    "    本程序不构成投资咨询建议，所有示例仅供学习。\n"
    "    本程序不保证运行的稳定性和正确性，使用本程序则表示您同意对产生的一切结果自负，否则禁止使用本程序。\n"
    "    不得使用本程序从事违反法律法规的活动，由此产生的一切结果自负。\n"
    + "*" * 50 + "\n\n"
)

NAMES_IN_ORDER = [
    "sys", "os", "Path", "current_path", "libs_dir", "orvane_dir", "parent_dir",
    "Dict", "List", "Optional", "Tuple", "Any", "Union", "tm", "socket", "threading", "queue", "asyncio",
    "ThreadPoolExecutor", "Future", "as_completed", "json", "inspect", "itertools", "Counter", "deque", "copy",
    "traceback", "polars", "Decimal", "datetime", "time", "date", "timedelta", "partial", "kelchannel",
    "Quote", "Account", "Position", "Order", "Trade", "InstrumentProperty", "BackTest", "tdapi", "mdapi",
    "disconnectedreason", "HedgeFlag", "error", "envs", "_measure_latency", "select_fastest_front",
    "BrokerID_Account", "logs_txt", "AsyncTaskRunner", "TraderApi", "MdApi", "TraderBackTestApi", "MdBackTestApi",
]


def test_first_import_prints_the_disclaimer_once_and_binds_the_names_in_order():
    code = textwrap.dedent(
        """
        import sys, json
        import orvane.libs.fxlink as f
        names = [k for k in vars(f) if not k.startswith("__")]
        del sys.modules["orvane.libs.fxlink"]
        import orvane.libs.fxlink as again
        sys.stderr.write(json.dumps({"names": names, "same": again is f}))
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.encode() == DISCLAIMER.encode()
    report = json.loads(done.stderr)
    assert report["names"] == NAMES_IN_ORDER
    assert report["same"] is True


def test_classes_bases_docs_and_shared_defaults():
    code = textwrap.dedent(
        """
        import json, sys
        import orvane.libs.fxlink as f
        from orvane.libs import thosttraderapi, thostmduserapi
        out = {
            "trader_base": f.TraderApi.__bases__ == (thosttraderapi.CThostFtdcTraderSpi,),
            "bt_trader_base": f.TraderBackTestApi.__bases__ == (thosttraderapi.CThostFtdcTraderSpi,),
            "md_base": f.MdApi.__bases__ == (thostmduserapi.CThostFtdcMdSpi,),
            "bt_md_base": f.MdBackTestApi.__bases__ == (thostmduserapi.CThostFtdcMdSpi,),
            "runner_bases": [b.__name__ for b in f.AsyncTaskRunner.__bases__],
            "runner_doc": f.AsyncTaskRunner.__doc__,
            "trader_doc": f.TraderApi.__doc__,
            "same_doc": f.TraderBackTestApi.__doc__ == f.TraderApi.__doc__ and f.MdBackTestApi.__doc__ == f.MdApi.__doc__,
            "md_doc": f.MdApi.__doc__,
        }
        sys.stderr.write(json.dumps(out))
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stderr)
    assert out["trader_base"] and out["bt_trader_base"] and out["md_base"] and out["bt_md_base"]
    assert out["runner_bases"] == ["object"] and out["runner_doc"] is None
    lines = out["trader_doc"].split("\n")
    assert lines[0] == "" and lines[-1] == "" and len(lines) == 6
    assert all(line.startswith("    ") for line in lines[1:5])
    assert lines[1] == "    客户端与服务端连接断开后,交易接口会自动尝试重新连接。"
    assert out["same_doc"]
    assert out["md_doc"] == "CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据"


def test_tables():
    import orvane.libs.fxlink as f

    assert f.disconnectedreason == {
        4097: "网络读失败", 4098: "网络写失败", 8193: "接收心跳超时", 8194: "发送心跳失败", 8195: "收到错误报文",
    }
    assert f.disconnectedreason[0x2001] == f.disconnectedreason[8193]
    assert f.HedgeFlag == {"speculation": "1", "arbitrage": "2", "hedge": "3"}
    assert f.error == {0: "发送成功", -1: "网络连接失败", -2: "未处理请求超过许可数", -3: "表示每秒发送请求数超过许可数"}
    assert [f.error.get(c, "未知错误") for c in (0, 1, -4)] == ["发送成功", "未知错误", "未知错误"]


def _import_from(root, code=""):
    return run_python("import orvane.libs.fxlink as f\n" + code, path_first=root)


def test_environment_tables_come_from_the_deployment_file(tmp_path):
    root = make_package_copy(tmp_path)
    libs = root / "orvane" / "libs"
    # No file: two empty tables.
    done = _import_from(root, "import sys; sys.stderr.write(repr((f.envs, f.BrokerID_Account, f.libs_dir)))")
    assert done.returncode == 0, done.stderr
    envs, brokers, libs_dir = eval(done.stderr)
    assert (envs, brokers) == ({}, {}) and libs_dir == str(libs)

    example = json.loads((__import__("pathlib").Path(__file__).parents[2] / "examples" / "brokers.example.json")
                         .read_text(encoding="utf-8"))
    (libs / "brokers.json").write_text(json.dumps(example, ensure_ascii=False), encoding="utf-8")
    done = _import_from(root, "import sys, json; sys.stderr.write(json.dumps([f.envs, f.BrokerID_Account]))")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stderr) == [example["envs"], example["BrokerID_Account"]]


def test_malformed_deployment_file_fails_the_import_naming_file_and_fault(tmp_path):
    root = make_package_copy(tmp_path)
    brokers = root / "orvane" / "libs" / "brokers.json"
    cases = [
        ("{not json", "does not parse"),
        (json.dumps({"BrokerID_Account": {"X": {"BrokerID": "1", "AuthCode": "A", "TradeFrontAddr": []}}}),
         "lacks 'MdFrontAddr'"),
        (json.dumps({"BrokerID_Account": {"X": {"BrokerID": "1", "AuthCode": "A", "TradeFrontAddr": "tcp://a:1",
                                                "MdFrontAddr": []}}}), "malformed 'TradeFrontAddr'"),
        (json.dumps({"envs": {"e": {"td": "tcp://a:1"}}}), "lacks 'md'"),
        (json.dumps([1, 2]), "must hold a JSON object"),
    ]
    for text, fault in cases:
        brokers.write_text(text, encoding="utf-8")
        done = _import_from(root)
        assert done.returncode != 0
        assert str(brokers) in done.stderr and fault in done.stderr, (fault, done.stderr)


def test_import_path_rule():
    code = textwrap.dedent(
        """
        import importlib.util, json, sys
        import orvane, orvane.kelchannel, orvane.kelstruct, orvane.backtest
        import orvane.libs.thosttraderapi, orvane.libs.thostmduserapi
        from pathlib import Path
        so = next((Path(orvane.__file__).parent / "libs").glob("fxlink*.so"))
        parent = str(Path(orvane.__file__).parent.parent)
        mode = sys.argv[1]
        if mode == "present":
            sys.path.remove(parent) if parent in sys.path else None
            sys.path.insert(3, parent)
        else:
            while parent in sys.path:
                sys.path.remove(parent)
            sys.path.append(parent + "/")  # the same directory, written differently
        before = list(sys.path)
        spec = importlib.util.spec_from_file_location("orvane.libs.fxlink", so)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        sys.stderr.write(json.dumps({"before": before, "after": sys.path, "parent": parent}))
        """
    )
    import subprocess
    import sys

    for mode in ("present", "absent"):
        done = subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        out = json.loads(done.stderr)
        if mode == "present":
            assert out["after"] == out["before"]
        else:
            assert out["after"] == [out["parent"]] + out["before"]


FAKE_BINDINGS = {
    "__init__.py": "",
    "tdapi.py": "THOST_TERT_QUICK = 2\nclass CThostFtdcTraderSpi:\n    pass\n",
    "mdapi.py": "class CThostFtdcMdSpi:\n    pass\n",
}


def _fake_openctp(root):
    pkg = root / "openctp_ctp"
    pkg.mkdir()
    for name, text in FAKE_BINDINGS.items():
        (pkg / name).write_text(text)


def test_binding_fallback_to_openctp(tmp_path):
    check = (
        "import sys, json\n"
        "sys.stderr.write(json.dumps([f.tdapi.__name__, f.mdapi.__name__, f.TraderApi.__bases__[0].__module__]))"
    )
    # Both own bindings present: they are used.
    root = make_package_copy(tmp_path / "both")
    _fake_openctp(root)
    done = _import_from(root, check)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stderr)[:2] == ["orvane.libs.thosttraderapi", "orvane.libs.thostmduserapi"]

    # The market-data binding missing: both come from openctp_ctp.
    root = make_package_copy(tmp_path / "md_missing", leave_out=("thostmduserapi.py",))
    _fake_openctp(root)
    done = _import_from(root, check)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stderr) == ["openctp_ctp.tdapi", "openctp_ctp.mdapi", "openctp_ctp.tdapi"]

    # The trader binding broken (any error, not only a missing module).
    root = make_package_copy(tmp_path / "td_broken")
    (root / "orvane" / "libs" / "thosttraderapi.py").write_text("raise RuntimeError('broken binding')\n")
    _fake_openctp(root)
    done = _import_from(root, check)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stderr)[:2] == ["openctp_ctp.tdapi", "openctp_ctp.mdapi"]


def test_no_bindings_at_all_fails_the_import_and_prints_nothing(tmp_path):
    root = make_package_copy(tmp_path, leave_out=("thostmduserapi.py",))
    done = _import_from(root)
    assert done.returncode != 0
    assert "openctp_ctp" in done.stderr
    assert done.stdout == ""
