"""Structure classes of the CTP bindings.

A structure class carries its fields as class attributes holding the field's
default ("" for texts, 0 for integers, 0.0 for floats), so a new structure costs
one empty instance and an unset field reads its default straight from the class.
Assigned fields live in the instance dict. The capitalised attributes of a
structure are exactly its fields: the class defines no other capitalised name.

Assignments are checked as the C library's bindings check them: an unknown
field name raises AttributeError, a value of the wrong kind raises TypeError
(an integer given to a float field is widened to float).
"""

_DEFAULTS = {"s": "", "i": 0, "f": 0.0}


class CtpStruct:
    """Base of every structure class; `_fields` maps field name to its kind ("s", "i" or "f")."""

    _fields = {}
    _field_names = ()

    def __setattr__(self, name, value):
        kind = self._fields.get(name)
        if kind is None:
            raise AttributeError(f"{type(self).__name__} has no field {name!r}")
        if kind == "s":
            if not isinstance(value, str):
                if isinstance(value, bytes):
                    value = value.decode("utf-8")
                else:
                    raise TypeError(f"{type(self).__name__}.{name} takes a text, not {type(value).__name__}")
        elif kind == "i":
            if not isinstance(value, int):
                raise TypeError(f"{type(self).__name__}.{name} takes an integer, not {type(value).__name__}")
            value = int(value)
        else:
            if isinstance(value, int):
                value = float(value)
            elif not isinstance(value, float):
                raise TypeError(f"{type(self).__name__}.{name} takes a number, not {type(value).__name__}")
        self.__dict__[name] = value

    def __dir__(self):
        # The attribute names are the same for every instance of a class: list them once.
        names = type(self).__dict__.get("_dir_names")
        if names is None:
            names = dir(type(self))
            type.__setattr__(type(self), "_dir_names", names)
        return names

    def __repr__(self):
        body = ", ".join(f"{n}={getattr(self, n)!r}" for n in self._field_names)
        return f"{type(self).__name__}({body})"

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in self._field_names)

    __hash__ = None

    def _to_wire(self):
        """Every field with its current value, in declaration order."""
        return {n: getattr(self, n) for n in self._field_names}

    @classmethod
    def _from_wire(cls, values):
        """A structure holding `values`, which the sender has already typed by field."""
        obj = object.__new__(cls)
        obj.__dict__.update(values)
        return obj


def make_struct(name, spec):
    """Build a structure class from `spec`: blank-separated "Field" (text), "Field:i" or "Field:f" items."""
    fields = {}
    for item in spec.split():
        field, _, kind = item.partition(":")
        fields[field] = kind or "s"
    namespace = dict((f, _DEFAULTS[k]) for f, k in fields.items())
    namespace["_fields"] = fields
    namespace["_field_names"] = tuple(fields)
    namespace["__module__"] = "orvane.libs._ctp_structs"
    return type(name, (CtpStruct,), namespace)


def coerce_fields(cls, values):
    """A full field dict for `cls`: every field present, typed by its kind; unknown keys dropped."""
    out = {}
    for field, kind in cls._fields.items():
        v = values.get(field, None)
        if v is None:
            out[field] = _DEFAULTS[kind]
        elif kind == "s":
            out[field] = v if isinstance(v, str) else str(v)
        else:
            try:
                out[field] = int(v) if kind == "i" else float(v)
            except (TypeError, ValueError):
                what = "an integer" if kind == "i" else "a number"
                raise TypeError(f"{cls.__name__}.{field} takes {what}, not {v!r}") from None
    return out
