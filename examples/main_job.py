"""The main job on an example dataset.

Grows with the library: today it shows what the installed module offers.
"""

import velmarind
from velmarind import _native

print("velmarind", velmarind.__version__)
print("module:", _native.__name__)
print("classes and functions:", ", ".join(getattr(_native, "__all__", [])) or "(none yet)")

params = velmarind.Params({"objective": "binary:logistic", "learning_rate": 0.1, "max_depth": 4})
print("configuration:", params.to_dict())
