"""The main job: import the native modules and show what they offer."""
import _kestrune
import _kestrune_core

print(f"_kestrune {_kestrune.__version__}: {', '.join(_kestrune.__all__)}")
print(f"_kestrune_core {_kestrune_core.KESTRUNE_CORE_VERSION}")
print(f"backends compiled in: {', '.join(_kestrune_core.KestruneEngine.available_backends())}")
