import copy
import pickle

import numpy as np
import pytest

from quorvex.sdk.engines.helpers import mixin_lib
from quorvex.sdk.engines.helpers.mixin_lib import AttribMixin, MappingMixin, ReprMixin, ToDictMixin

MIXINS = [ToDictMixin, AttribMixin, MappingMixin, ReprMixin]


def test_module_frame():
    names = [n for n in vars(mixin_lib) if not n.startswith("__")]
    assert names == ["Any", "ToDictMixin", "AttribMixin", "MappingMixin", "ReprMixin"]


MEMBERS = {
    ToDictMixin: {"to_dict", "_traverse_dict", "_traverse"},
    AttribMixin: {"__init__", "__setitem__"},
    MappingMixin: {"__getitem__", "__setitem__"},
    ReprMixin: {"__repr__"},
}


@pytest.mark.parametrize("mixin", MIXINS, ids=lambda m: m.__name__)
def test_class_frame(mixin):
    assert mixin.__bases__ == (object,) and type(mixin) is type
    assert mixin.__module__ == "quorvex.sdk.engines.helpers.mixin_lib"
    assert mixin.__qualname__ == mixin.__name__
    housekeeping = {"__module__", "__doc__", "__dict__", "__weakref__", "__firstlineno__",
                    "__static_attributes__"}  # fmt: skip
    assert set(vars(mixin)) - housekeeping == MEMBERS[mixin]


# ---------------------------------------------------------------------------------------------
# Combining the mixins with other bases


class Plain:
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)


class Node(ToDictMixin):
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)


class Everything(ToDictMixin, AttribMixin, MappingMixin, ReprMixin):
    pass


class DictRecord(ToDictMixin, ReprMixin, dict):
    pass


class Record(AttribMixin, ReprMixin, ToDictMixin):
    pass


class Base:
    def describe(self):
        return "base"


class WithPlainBase(Base, ReprMixin, MappingMixin):
    def __init__(self, a):
        self.a = a


def test_all_four_together():
    item = Everything(a=1, b="x")
    assert item.to_dict() == {"a": 1, "b": "x"}
    assert repr(item) == "Everything(a=1, b=x)" and str(item) == repr(item)
    assert item["a"] == 1 and item["zzz"] is None  # reading is the mapping mixin's
    with pytest.raises(KeyError, match="Keys can't start with '_'"):  # writing the attribute one's
        item["_c"] = 3


def test_combined_with_dict():
    record = DictRecord(k="v")  # dict's constructor fills the items
    record.attr = 5
    assert dict(record) == {"k": "v"} and record["k"] == "v"
    assert record.to_dict() == {"attr": 5}  # the attributes, not the items
    assert repr(record) == "DictRecord(attr=5)"
    assert isinstance(record, dict) and DictRecord.__mro__[-2:] == (dict, object)

    class MappedDict(MappingMixin, dict):
        pass

    mapped = MappedDict(k="v")
    mapped["x"] = 1  # the mixin writes the attribute dictionary
    assert mapped.x == 1 and dict(mapped) == {"k": "v"} and mapped["k"] is None
    del mapped["k"]  # deletion is dict's own
    assert dict(mapped) == {}

    class AttribDict(AttribMixin, dict):
        pass

    built = AttribDict(a=1)
    assert built.a == 1 and dict(built) == {}


def test_combined_with_a_plain_class():
    item = WithPlainBase(7)
    assert item.describe() == "base" and repr(item) == "WithPlainBase(a=7)" and item["a"] == 7


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_and_copy(protocol):
    record = Record(a=1, b=[1, 2])
    back = pickle.loads(pickle.dumps(record, protocol))
    assert type(back) is Record and back.to_dict() == {"a": 1, "b": [1, 2]}
    as_dict = DictRecord(k=1)
    as_dict.x = 2
    back = pickle.loads(pickle.dumps(as_dict, protocol))
    assert dict(back) == {"k": 1} and back.x == 2


def test_copy_and_deepcopy():
    record = Record(a=1, b=[1, 2])
    shallow, deep = copy.copy(record), copy.deepcopy(record)
    assert shallow.b is record.b and deep.b == record.b and deep.b is not record.b
    assert repr(deep) == "Record(a=1, b=[1, 2])"


def test_mixins_alone_are_usable_as_plain_instances():
    assert ToDictMixin().to_dict() == {} and repr(ReprMixin()) == "ReprMixin()"
    mapped = MappingMixin()
    mapped["a"] = 1
    assert mapped["a"] == 1 and mapped.a == 1 and AttribMixin(b=2).b == 2
    with pytest.raises(TypeError):
        MappingMixin(1)
    with pytest.raises(TypeError):
        AttribMixin(1)


def test_slot_values_do_not_appear():
    class Slotted(ReprMixin, ToDictMixin):
        __slots__ = ("a",)

    item = Slotted()
    item.a = 1
    assert repr(item) == "Slotted()" and item.to_dict() == {}


# ---------------------------------------------------------------------------------------------
# ToDictMixin


class WithSlots:
    __slots__ = ("v",)

    def __init__(self):
        self.v = 1


TO_DICT = [
    pytest.param(dict(a=1, b="test"), {"a": 1, "b": "test"}, id="flat"),
    pytest.param({}, {}, id="empty"),
    pytest.param(dict(a=Node(x=10, y=20), b=5), {"a": {"x": 10, "y": 20}, "b": 5}, id="nested"),
    pytest.param(dict(a=Node(x=1, y=Node(x=2, y=3)), b="deep"),
                 {"a": {"x": 1, "y": {"x": 2, "y": 3}}, "b": "deep"}, id="three-levels"),
    pytest.param(dict(a=[Node(x=1, y=2), Node(x=3, y=4)], b="foo"),
                 {"a": [{"x": 1, "y": 2}, {"x": 3, "y": 4}], "b": "foo"}, id="list"),
    pytest.param(dict(a={"key": Node(x=7, y=8)}, b=0), {"a": {"key": {"x": 7, "y": 8}}, "b": 0},
                 id="dict"),
    pytest.param(dict(a=Plain(foo=123, bar="baz"), b=42), {"a": {"foo": 123, "bar": "baz"}, "b": 42},
                 id="plain-object"),
    pytest.param(dict(a=42, b=[1, 2, 3]), {"a": 42, "b": [1, 2, 3]}, id="builtins"),
    pytest.param(dict(a=None, b=[]), {"a": None, "b": []}, id="none-and-empty"),
    pytest.param(dict(_private=1, a=2), {"_private": 1, "a": 2}, id="private"),
    pytest.param(dict(a={1: "x"}), {"a": {1: "x"}}, id="non-text-keys"),
    pytest.param(dict(a=[[Node(x=1)]]), {"a": [[{"x": 1}]]}, id="list-in-list"),
    pytest.param(dict(a=Plain(_p=Node(z=1))), {"a": {"_p": {"z": 1}}}, id="plain-holds-mixin"),
]  # fmt: skip


@pytest.mark.parametrize("attributes, expected", TO_DICT)
def test_to_dict(attributes, expected):
    node = Node(**attributes)
    got = node.to_dict()
    assert got == expected and list(got) == list(expected)
    assert got is not node.__dict__


def test_to_dict_of_a_set_follows_its_order():
    first, second = Node(x=1, y=2), Node(x=3, y=4)
    items = {first, second}
    got = Node(a=items, b=None).to_dict()
    assert got == {"a": [item.to_dict() for item in items], "b": None}


def test_values_carried_over_unchanged():
    inner = Node(x=1)
    pair, frozen, array, slotted = (inner, 2), frozenset({1}), np.arange(3), WithSlots()
    got = Node(pair=pair, frozen=frozen, array=array, slotted=slotted, text="t").to_dict()
    assert got["pair"] is pair and got["frozen"] is frozen and got["array"] is array
    assert got["slotted"] is slotted


def test_subclasses_of_containers_become_plain():
    class MyDict(dict):
        pass

    class MyList(list):
        pass

    got = Node(d=MyDict(k=Node(x=1)), l=MyList([Node(y=2)])).to_dict()
    assert type(got["d"]) is dict and type(got["l"]) is list
    assert got == {"d": {"k": {"x": 1}}, "l": [{"y": 2}]}


def test_shared_nodes_are_exported_apart():
    shared = Node(x=[1])
    got = Node(a=shared, b=shared).to_dict()
    assert got["a"] == got["b"] and got["a"] is not got["b"]
    got["a"]["x"].append(2)
    assert got["b"]["x"] == [1] and shared.x == [1]


def test_nested_override_of_to_dict_is_used():
    class Custom(ToDictMixin):
        def to_dict(self):
            return "custom"

    assert Node(a=Custom(), b=[Custom()]).to_dict() == {"a": "custom", "b": ["custom"]}


def test_overridden_traversal_applies_down_to_the_next_mixin():
    class Upper(ToDictMixin):
        def __init__(self, **kwargs):
            self.__dict__.update(kwargs)

        def _traverse(self, key, value):
            if isinstance(value, str):
                return value.upper()
            return super()._traverse(key, value)

    got = Upper(a="x", b={"c": "y"}, d=[Plain(e="z")], n=Node(f="w")).to_dict()
    assert got == {"a": "X", "b": {"c": "Y"}, "d": [{"e": "Z"}], "n": {"f": "w"}}


def test_traverse_sees_the_key_of_the_holding_entry():
    seen = []

    class Spy(ToDictMixin):
        def __init__(self, **kwargs):
            self.__dict__.update(kwargs)

        def _traverse(self, key, value):
            seen.append(key)
            return super()._traverse(key, value)

    Spy(items=[1, [2]]).to_dict()
    assert seen == ["items", "items", "items", "items"]


def test_traverse_dict_on_a_class_mapping_and_on_a_bad_argument():
    class Holder:
        value = 1

    got = Node()._traverse_dict(Holder.__dict__)
    assert got["value"] == 1
    with pytest.raises(AttributeError):
        Node()._traverse_dict([1, 2])


def test_attribute_test_only_swallows_attribute_error():
    class Shy:
        def __getattribute__(self, name):
            if name == "__dict__":
                raise AttributeError(name)
            return object.__getattribute__(self, name)

    class Loud:
        @property
        def __dict__(self):
            raise RuntimeError("loud")

    shy = Shy()
    assert Node(a=shy).to_dict() == {"a": shy}
    with pytest.raises(RuntimeError, match="loud"):
        Node(a=Loud()).to_dict()


@pytest.mark.parametrize("shape", ["self", "list", "dict", "plain", "pair"])
def test_to_dict_cycles_raise_recursion_error(shape):
    node = Node()
    if shape == "self":
        node.me = node
    elif shape == "list":
        node.items = [node]
    elif shape == "dict":
        node.map = {"k": node}
    elif shape == "plain":
        node.p = Plain(back=node)
    else:
        other = Node(back=node)
        node.other = other
    with pytest.raises(RecursionError):
        node.to_dict()
    assert Node(a=1).to_dict() == {"a": 1}  # the interpreter goes on


def test_deep_nesting_raises_instead_of_crashing():
    value = []
    for _ in range(200_000):
        value = [value]
    with pytest.raises(RecursionError):
        Node(v=value).to_dict()


# ---------------------------------------------------------------------------------------------
# AttribMixin


class Counting(AttribMixin):
    def __init__(self, **kwargs):
        self.count = 0
        super().__init__(**kwargs)

    def __setattr__(self, name, value):
        if name != "count":
            self.count += 1
        super().__setattr__(name, value)


def test_attrib_construction_and_assignment():
    item = Record(foo=1, bar="baz")
    assert item.foo == 1 and item.bar == "baz"
    item["alpha"] = 42
    assert item.alpha == 42
    item["foo"] = 20
    assert item.foo == 20


@pytest.mark.parametrize("key", ["_private", "__dunder__", "_"])
def test_attrib_refuses_private_keys(key):
    item = Record()
    with pytest.raises(KeyError, match="Keys can't start with '_'") as info:
        item[key] = 123
    assert info.value.args == ("Keys can't start with '_'",)
    assert key not in vars(item)
    with pytest.raises(KeyError):
        Record(**{key: 5})


def test_attrib_stores_only_changes():
    item = Counting(a=1)
    assert item.count == 1
    item["a"] = 1
    assert item.count == 1
    item["a"] = 2
    assert item.count == 2
    item["a"] = 0
    assert item.count == 3
    item["x"] = 1
    item["x"] = 1.0
    assert type(item.x) is int and item.count == 4
    nan = float("nan")
    item["n"] = nan
    item["n"] = nan  # unequal to itself: stored again
    assert item.count == 6


def test_attrib_constructor_stops_at_the_first_private_key():
    item = Record()
    with pytest.raises(KeyError):
        item.__init__(a=5, _b=2)
    assert item.a == 5 and "_b" not in vars(item)


def test_attrib_empty_key_and_class_attributes():
    class WithClassValue(AttribMixin):
        x = 5

    item = WithClassValue()
    item[""] = 1
    assert getattr(item, "") == 1
    item["x"] = 5
    assert "x" not in vars(item)
    item["x"] = 6
    assert vars(item)["x"] == 6


def test_attrib_key_types_and_failing_comparisons():
    item = Record(a=1)
    with pytest.raises(AttributeError):
        item[1] = 2

    class NoCompare:
        def __ne__(self, other):
            raise ArithmeticError("no")

    item["b"] = NoCompare()
    with pytest.raises(ArithmeticError):
        item["b"] = 3
    array = np.array([1, 2])
    item["c"] = array
    with pytest.raises(ValueError):  # numpy's truth of a two-element comparison
        item["c"] = np.array([1, 3])


def test_attrib_constructor_runs_an_overridden_setitem():
    received = []

    class Custom(AttribMixin):
        def __setitem__(self, key, value):
            received.append((key, value))

    Custom(b=2, a=1)
    assert received == [("b", 2), ("a", 1)]
    with pytest.raises(TypeError):
        Record(1)


# ---------------------------------------------------------------------------------------------
# MappingMixin


class Mapped(MappingMixin):
    cls_value = 5

    def method(self):
        return 1


def test_mapping_reads_and_writes_the_attribute_dictionary():
    item = Mapped()
    item.foo, item.bar = 123, "baz"
    assert item["foo"] == 123 and item["bar"] == "baz" and item["missing"] is None
    item.alpha = 42
    assert vars(item)["alpha"] == 42 and item["alpha"] == 42
    item["x"] = 1
    item.x = 99
    assert item["x"] == 99
    item["x"] = 100
    assert item.x == 100
    item["_p"] = 1
    item[""] = 2
    assert item["_p"] == 1 and getattr(item, "") == 2 and hasattr(item, "")
    assert item["cls_value"] is None and item["method"] is None
    value = [1]
    item["v"] = value
    assert item["v"] is value


def test_mapping_bypasses_setattr_and_properties():
    class Guarded(MappingMixin):
        def __setattr__(self, name, value):
            raise AssertionError("not called")

        @property
        def p(self):
            return "property"

    item = Guarded()
    item["p"] = "stored"
    assert item.p == "property" and item["p"] == "stored"


def test_mapping_unhashable_keys():
    item = Mapped()
    with pytest.raises(TypeError):
        item[[1]]
    with pytest.raises(TypeError):
        item[[1]] = 1


def test_mapping_defines_no_deletion():
    item = Mapped()
    item["a"] = 1
    with pytest.raises((TypeError, AttributeError)):
        del item["a"]


# ---------------------------------------------------------------------------------------------
# ReprMixin


class ReprA(ReprMixin):
    def __init__(self, a=None, b=None):
        self.a = a
        self.b = b


class ReprB(ReprMixin):
    def __init__(self, x):
        self.x = x
        self._private = "hidden"


def make_empty():
    class Empty(ReprMixin):
        pass

    return Empty()


class Formatted:
    def __format__(self, spec):
        return "formatted"


REPR = [
    pytest.param(ReprA(a=1, b="foo"), "ReprA(a=1, b=foo)", id="basic"),
    pytest.param(ReprB(42), "ReprB(x=42)", id="private-hidden"),
    pytest.param(ReprA(a=[1, 2], b={"k": "v"}), "ReprA(a=[1, 2], b={'k': 'v'})", id="containers"),
    pytest.param(make_empty(), "Empty()", id="empty-local-class"),
    pytest.param(ReprA(a=ReprA(a=5, b=6), b="bar"), "ReprA(a=ReprA(a=5, b=6), b=bar)", id="nested"),
    pytest.param(ReprA(a=[ReprA(a=5, b=6)]), "ReprA(a=[ReprA(a=5, b=6)], b=None)", id="in-list"),
    pytest.param(ReprA(), "ReprA(a=None, b=None)", id="defaults"),
    pytest.param(ReprA(a=1.5, b=True), "ReprA(a=1.5, b=True)", id="float-bool"),
    pytest.param(ReprA(a=1, b="foo , "), "ReprA(a=1, b=foo)", id="strip-last-value"),
    pytest.param(ReprA(a=1, b=""), "ReprA(a=1, b=)", id="empty-last"),
    pytest.param(ReprA(a=1, b=", ,"), "ReprA(a=1, b=)", id="commas-last"),
    pytest.param(ReprA(a="x, ", b=1), "ReprA(a=x, , b=1)", id="inner-kept"),
    pytest.param(ReprA(a="p=1, q=2"), "ReprA(a=p=1, q=2, b=None)", id="no-escaping"),
    pytest.param(ReprA(a=Formatted()), "ReprA(a=formatted, b=None)", id="own-format"),
]  # fmt: skip


@pytest.mark.parametrize("item, expected", REPR)
def test_repr(item, expected):
    assert repr(item) == expected
    assert str(item) == expected and f"{item}" == expected and format(item, "") == expected


def test_repr_follows_attribute_order_and_changes():
    item = ReprA(a=1, b=2)
    del item.a
    item.a = 3
    assert repr(item) == "ReprA(b=2, a=3)"
    only_private = make_empty()
    only_private._x = 1
    assert repr(only_private) == "Empty()"
    named = make_empty()
    setattr(named, "", 7)
    assert repr(named) == "Empty(=7)"


def test_repr_uses_the_plain_class_name_and_own_str():
    class Outer:
        class Inner(ReprMixin):
            pass

    assert repr(Outer.Inner()) == "Inner()"

    class WithStr(ReprMixin):
        def __str__(self):
            return "own"

    item = WithStr()
    assert str(item) == "own" and repr(item) == "WithStr()"
    assert repr(ReprA(a=item)) == "ReprA(a=own, b=None)"


def test_an_attribute_dictionary_that_is_no_dict_is_refused():
    class Tricky(ToDictMixin, MappingMixin, ReprMixin):
        @property
        def __dict__(self):
            return [("a", 1)]

    item = Tricky()
    for use in (repr, lambda i: i.to_dict(), lambda i: i["a"]):
        with pytest.raises(AttributeError):
            use(item)
    with pytest.raises(TypeError):
        item["a"] = 1


def test_repr_failures_pass_through():
    class Bad:
        def __format__(self, spec):
            raise LookupError("bad")

    with pytest.raises(LookupError):
        repr(ReprA(a=Bad()))
    item = make_empty()
    item.__dict__[1] = "x"
    with pytest.raises(AttributeError):
        repr(item)


@pytest.mark.parametrize("shape", ["self", "pair"])
def test_repr_cycles_raise_recursion_error(shape):
    item = ReprA()
    if shape == "self":
        item.a = item
    else:
        item.a = ReprA(a=item)
    with pytest.raises(RecursionError):
        repr(item)
    assert repr(ReprA(a=1)) == "ReprA(a=1, b=None)"


def test_repr_cycle_through_a_list_shows_the_lists_placeholder():
    item = ReprA()
    item.a = [item]
    assert repr(item) == "ReprA(a=[ReprA(a=[...], b=None)], b=None)"


def test_no_leaks(no_leaks):
    node = Node(a=[Node(x=1)], b={"k": Plain(v=2)})
    record = Record(a=1)
    item = ReprA(a=[1], b="x")
    no_leaks(lambda: node.to_dict(), node)
    no_leaks(lambda: record.__setitem__("a", 2), record)
    no_leaks(lambda: record.__setitem__("_a", 2), record)
    no_leaks(lambda: repr(item), item)
    mapped = Mapped()
    no_leaks(lambda: mapped.__setitem__("k", mapped), mapped)
    cyclic = Node()
    cyclic.me = cyclic
    no_leaks(lambda: cyclic.to_dict(), cyclic, times=50)

