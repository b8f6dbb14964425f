import datetime
import pickle

import pytest

from quorvex.core.datetime import Date, DateTime

UTC = datetime.timezone.utc


def test_date_and_date_time_are_different_kinds_of_value():
    day, moment = Date(2023, 7, 4), DateTime(2023, 7, 4, 1, 2, 3)
    assert day != moment and moment != day and not day == moment
    with pytest.raises(TypeError):
        day < moment  # noqa: B015
    assert Date(2023, 7, 4) == day and hash(Date(2023, 7, 4)) == hash(day)
    assert Date(2023, 7, 3) < day


@pytest.mark.parametrize(
    "value, text",
    [(Date(1, 1, 1), "00010101"), (Date(999, 12, 31), "09991231"),
     (DateTime(12, 3, 4, 5, 6, 7), "00120304 05:06:07"), (Date(2023, 7, 4), "20230704")],
    ids=repr,
)  # fmt: skip
def test_default_texts_keep_four_year_digits(value, text):
    assert value.strftime() == text
    assert type(value).strptime(text) == value


def test_date_times_are_utc_and_survive_pickling():
    moment = DateTime.strptime("20230704 01:02:03")
    assert moment.tzinfo is UTC and moment.isoformat() == "2023-07-04T01:02:03+00:00"
    copy = pickle.loads(pickle.dumps(moment))
    assert type(copy) is DateTime and copy == moment
    assert Date.ensure(moment) == Date(2023, 7, 4) and type(Date.ensure(moment)) is Date
