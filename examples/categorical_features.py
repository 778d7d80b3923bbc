"""Categorical columns straight from a pandas DataFrame.

A synthetic table of house prices: the city (a string column, eight cities
whose price levels follow no order), the energy label (a ``category`` column)
and the floor area. TessaformRegressor takes the two label columns as they
are (``categorical_features="from_dtype"``, the default), splits them into
sets of categories, and predicts a city it never saw as it predicts a missing
one. For comparison the same model is fitted with the cities as arbitrary
integer codes.
"""

import numpy as np
import pandas as pd
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split

from tessaform import TessaformRegressor, load_model_from_bytes

SEED = 0
CITIES = ["Avalon", "Brook", "Cedar", "Dover", "Elm", "Fairview", "Glen", "Harbor"]
CITY_LEVEL = dict(zip(CITIES, [310.0, 180.0, 420.0, 150.0, 260.0, 390.0, 205.0, 335.0], strict=True))
LABEL_FACTOR = {"A": 1.15, "B": 1.05, "C": 1.0, "D": 0.9}


def house_prices(n: int, rng: np.random.Generator) -> tuple[pd.DataFrame, np.ndarray]:
    city = rng.choice(CITIES, n)
    label = rng.choice(list(LABEL_FACTOR), n, p=[0.15, 0.35, 0.35, 0.15])
    area = rng.uniform(40.0, 200.0, n)
    price = np.array([CITY_LEVEL[c] for c in city]) * area / 100.0 * np.array([LABEL_FACTOR[e] for e in label])
    price += rng.normal(scale=15.0, size=n)
    frame = pd.DataFrame(
        {"city": city, "energy_label": pd.Categorical(label, categories=["A", "B", "C", "D"]), "area": area}
    )
    return frame, price


def main() -> None:
    rng = np.random.default_rng(SEED)
    X, y = house_prices(6000, rng)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=SEED)

    model = TessaformRegressor(random_state=SEED).fit(X_train, y_train)
    for column, flag, categories in zip(X.columns, model.is_categorical_, model.categories_, strict=True):
        print(f"{column}: " + (f"categorical, {list(categories)}" if flag else "a number"))
    print(f"held-out R2, cities as categories: {r2_score(y_test, model.predict(X_test)):.4f}")

    # The same rows with the cities as integer codes in alphabetical order.
    codes = {c: float(k) for k, c in enumerate(CITIES)}
    as_codes = TessaformRegressor(random_state=SEED, categorical_features=None)

    def coded(frame: pd.DataFrame) -> pd.DataFrame:
        return frame.assign(city=frame["city"].map(codes), energy_label=frame["energy_label"].cat.codes)

    as_codes.fit(coded(X_train), y_train)
    coded_test = coded(X_test)
    print(f"held-out R2, cities as integer codes: {r2_score(y_test, as_codes.predict(coded_test)):.4f}")

    # A city the model never saw is predicted like a house whose city is unknown.
    house = X_test.head(1)
    unseen = house.assign(city="Zenith")
    missing = house.assign(city=None)
    print(
        "a new city and a missing one:",
        f"{model.predict(unseen)[0]:.1f} == {model.predict(missing)[0]:.1f};",
        f"the house in its own city: {model.predict(house)[0]:.1f}",
    )

    # The first split on the cities, as the model dump shows it.
    split = next(
        node
        for stage in model.dump_model()["stages"]
        for tree in stage["partitioners"]
        for node in tree["nodes"]
        if node.get("feature_name") == "city"
    )
    print("a split on the cities sends left:", split["left_categories"])

    # The categories travel with the model file.
    loaded = load_model_from_bytes(model.to_bytes())
    assert np.array_equal(loaded.predict(X_test), model.predict(X_test))
    print("the model read back from its bytes predicts the same, bit for bit")


if __name__ == "__main__":
    main()
