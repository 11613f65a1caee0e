"""Piles that obey physics: scattered parts dropped into their bin by a rigid-body engine.

A scattered group of a scene document marked ``"settle": true`` (in its ``"scatter"``) is
replaced by the poses its parts come to rest in when dropped from above their scatter box
onto everything else of the document (table, bin walls, other objects), so a bin of parts is
a pile rather than parts floating through each other::

    from ondo.settle import settle_document
    document = settle_document(json.load(open("bin.json")), folder="cell")
    ondo_virtual.load_scene(json.dumps(document))

Settling runs MuJoCo (``pip install mujoco``), outside any capture, and is deterministic for
a given seed. Meshes collide by their convex hulls, so a part with a hollow rests as the hull
would: never deeper into another part than the hull, sometimes a little apart.
"""
import copy
import math
import pathlib
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

__all__ = ["settle_document"]

_MM = 1e-3  # the engine works in metres and kilograms
_DENSITY = 2700.0  # kg/m^3, aluminium
_TIMESTEP = 0.001  # s
_SOLREF = "0.002 1"  # stiff contacts: parts sink into each other by well under 0.5 mm at rest
_REST_SPEED = 5e-3  # m/s (and rad/s): at rest below it (5 mm/s: a part moves no further than a hair)
_WAVE_SECONDS = 0.3  # the longest a wave falls before the next is let go


def _engine() -> Any:
    try:
        import mujoco  # type: ignore[import-untyped,import-not-found,unused-ignore]
    except ImportError as missing:
        raise ImportError("settling a scene needs MuJoCo: pip install mujoco") from missing
    return mujoco


def _rotation_deg(roll_pitch_yaw: List[float]) -> np.ndarray:
    """About x, then y, then z (Rz Ry Rx), as the scene document reads it."""
    x, y, z = (math.radians(a) for a in roll_pitch_yaw)
    rx = np.array([[1, 0, 0], [0, math.cos(x), -math.sin(x)], [0, math.sin(x), math.cos(x)]])
    ry = np.array([[math.cos(y), 0, math.sin(y)], [0, 1, 0], [-math.sin(y), 0, math.cos(y)]])
    rz = np.array([[math.cos(z), -math.sin(z), 0], [math.sin(z), math.cos(z), 0], [0, 0, 1]])
    rotation: np.ndarray = rz @ ry @ rx
    return rotation


def _pose(entry: Dict[str, Any], where: str) -> np.ndarray:
    pose = np.eye(4)
    if "target" in entry or "up" in entry:
        raise ValueError(f"{where}: settling takes poses by position and rotation, not target and up")
    pose[:3, 3] = entry.get("position", [0, 0, 0])
    if "rotation_deg" in entry:
        pose[:3, :3] = _rotation_deg(entry["rotation_deg"])
    elif "rotation" in entry:
        pose[:3, :3] = np.asarray(entry["rotation"], dtype=float)
    return pose


def _placements(entry: Dict[str, Any], where: str) -> List[np.ndarray]:
    if "scatter" in entry:
        raise ValueError(f"{where}: a scattered group takes part in settling only when settled itself "
                         "(\"settle\": true in its scatter); give it poses instead")
    if "poses" in entry:
        return [_pose(p, f"{where}.poses[{k}]") for k, p in enumerate(entry["poses"])]
    return [_pose(entry.get("pose", {}), f"{where}.pose")]


def _quat(rotation: np.ndarray) -> np.ndarray:
    """w, x, y, z of a rotation matrix."""
    w = math.sqrt(max(0.0, 1 + rotation[0, 0] + rotation[1, 1] + rotation[2, 2])) / 2
    x = math.copysign(math.sqrt(max(0.0, 1 + rotation[0, 0] - rotation[1, 1] - rotation[2, 2])) / 2,
                      rotation[2, 1] - rotation[1, 2])
    y = math.copysign(math.sqrt(max(0.0, 1 - rotation[0, 0] + rotation[1, 1] - rotation[2, 2])) / 2,
                      rotation[0, 2] - rotation[2, 0])
    z = math.copysign(math.sqrt(max(0.0, 1 - rotation[0, 0] - rotation[1, 1] + rotation[2, 2])) / 2,
                      rotation[1, 0] - rotation[0, 1])
    q: np.ndarray = np.array([w, x, y, z])
    unit: np.ndarray = q / float(np.linalg.norm(q))
    return unit


def _numbers(values: Any) -> str:
    return " ".join(f"{float(v):.12g}" for v in np.ravel(values))


def _frame(pose: np.ndarray) -> str:
    return f'pos="{_numbers(pose[:3, 3] * _MM)}" quat="{_numbers(_quat(pose[:3, :3]))}"'


class _Shapes:
    """The engine's geoms and mesh assets of the document's objects."""

    def __init__(self, folder: pathlib.Path) -> None:
        self.folder = folder
        self.assets: List[str] = []
        self._meshes: Dict[Tuple[str, float], str] = {}

    def mesh(self, entry: Dict[str, Any], where: str) -> str:
        path = pathlib.Path(entry["mesh"])
        if not path.is_absolute():
            path = self.folder / path
        if path.suffix.lower() not in (".stl", ".obj"):
            raise ValueError(f"{where}.mesh: settling reads STL and OBJ meshes, not '{path.name}'")
        scale = float(entry.get("scale", 1.0)) * _MM
        key = (str(path), scale)
        if key not in self._meshes:
            name = f"mesh{len(self._meshes)}"
            self._meshes[key] = name
            self.assets.append(f'<mesh name="{name}" file="{path}" scale="{_numbers([scale] * 3)}"/>')
        return self._meshes[key]

    def geom(self, entry: Dict[str, Any], where: str) -> str:
        kind = entry["type"]
        if kind == "mesh":
            return f'<geom type="mesh" mesh="{self.mesh(entry, where)}"/>'
        if kind == "sphere":
            return f'<geom type="sphere" size="{_numbers([entry["radius"] * _MM])}"/>'
        if kind == "cylinder":  # the document's stands on its base, the engine's on its middle
            return (f'<geom type="cylinder" size="{_numbers([entry["radius"] * _MM, entry["height"] * _MM / 2])}" '
                    f'pos="0 0 {entry["height"] * _MM / 2:.12g}"/>')
        if kind == "plane":  # a finite plate under the plane's face, so parts cannot pass its edge
            half = np.array([entry["size"][0] / 2, entry["size"][1] / 2, 1.0]) * _MM
            return f'<geom type="box" size="{_numbers(half)}" pos="0 0 {-half[2]:.12g}"/>'
        if kind in ("box", "marker_board"):
            half = np.asarray(entry["size"], dtype=float) / 2 * _MM
            below = -half[2] if kind == "marker_board" else 0.0  # a board's origin is its top face
            return f'<geom type="box" size="{_numbers(half)}" pos="0 0 {below:.12g}"/>'
        raise ValueError(f"{where}.type: settling does not know a '{kind}'")


def _ball_mm(model: Any, body: int) -> Tuple[np.ndarray, float]:
    """The centre (in the body's frame) and radius of a ball holding the body's one geom."""
    geom = int(np.flatnonzero(model.geom_bodyid == body)[0])
    return np.asarray(model.geom_pos[geom]) / _MM, float(model.geom_rbound[geom]) / _MM


def _random_rotation(rng: np.random.Generator, kind: str) -> np.ndarray:
    if kind == "none":
        return np.eye(3)
    if kind == "yaw":
        return _rotation_deg([0, 0, rng.uniform(0, 360)])
    u1, u2, u3 = rng.uniform(size=3)  # Shoemake's uniform rotation
    w, x, y, z = (math.sqrt(u1) * math.sin(2 * math.pi * u3), math.sqrt(1 - u1) * math.sin(2 * math.pi * u2),
                  math.sqrt(1 - u1) * math.cos(2 * math.pi * u2), math.sqrt(u1) * math.cos(2 * math.pi * u3))
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def _drop_cells(scatter: Dict[str, Any], count: int, radius: float,
                rng: np.random.Generator) -> List[Tuple[np.ndarray, int]]:
    """Where each part is dropped from, and in which wave: one part to a cell of a grid over
    the scatter box's floor plan (a wave fills the grid), in a seeded order and turn. Its
    height is set when its wave is let go."""
    low, high = np.asarray(scatter["min"], dtype=float), np.asarray(scatter["max"], dtype=float)
    cell = 2 * radius * 1.02
    across = [max(1, int((high[i] - low[i]) // cell) + 1) for i in (0, 1)]
    layer = across[0] * across[1]
    cells = rng.permutation(layer * ((count + layer - 1) // layer))[:count]
    drops = []
    for index in cells:
        column, row, wave = index % across[0], index // across[0] % across[1], index // layer
        pose = np.eye(4)
        pose[:2, 3] = [(low[i] + high[i]) / 2 + (k - (across[i] - 1) / 2) * cell for i, k in ((0, column), (1, row))]
        pose[:3, :3] = _random_rotation(rng, scatter.get("rotation", "any"))
        drops.append((pose, int(wave)))
    return drops


def settle_document(document: Dict[str, Any], folder: Union[str, pathlib.Path] = ".",
                    seconds: float = 1.0, seed: Optional[int] = None) -> Dict[str, Any]:
    """A copy of the scene document in which each scattered group marked ``"settle": true``
    holds the poses its parts rest in, dropped with MuJoCo from above their scatter box
    (``min`` to ``max``; more parts than a layer holds are stacked higher) onto the rest of
    the document, for at most ``seconds`` of simulated time. Mesh paths are taken from
    ``folder``, as ``load_scene_file`` takes them from the document's folder; meshes are
    read by the engine (STL or OBJ). The scatter's ``seed`` (or ``seed``) makes the result:
    the same seed, the same poses. Raises ImportError without MuJoCo, ValueError for what it
    cannot settle."""
    mujoco = _engine()
    settled = copy.deepcopy(document)
    shapes = _Shapes(pathlib.Path(folder))
    statics: List[str] = []
    groups: List[Tuple[int, Dict[str, Any]]] = []
    for index, entry in enumerate(settled.get("objects", [])):
        where = f"objects[{index}]"
        if isinstance(entry.get("scatter"), dict) and entry["scatter"].get("settle"):
            groups.append((index, entry))
            continue
        geom = shapes.geom(entry, where)
        statics += [f'<body {_frame(pose)}>{geom}</body>' for pose in _placements(entry, where)]
    if not groups:
        return settled

    def model_of(bodies: List[str]) -> Any:
        xml = (f'<mujoco><compiler angle="radian"/>'
               f'<option timestep="{_TIMESTEP}" gravity="0 0 -9.81"/>'
               f'<default><geom density="{_DENSITY}" solref="{_SOLREF}" friction="0.6 0.005 0.0001"'
               f' condim="3"/></default>'
               f'<asset>{"".join(shapes.assets)}</asset><worldbody>{"".join(statics + bodies)}</worldbody></mujoco>')
        try:
            return mujoco.MjModel.from_xml_string(xml)
        except ValueError as error:
            raise ValueError(f"the engine refused the scene: {error}") from error

    # One part of each group alone gives its size, and so the cells it starts in.
    probes = [f'<body name="probe{k}">{shapes.geom(entry, f"objects[{i}]")}</body>' for k, (i, entry) in enumerate(groups)]
    probe_model = model_of(probes)
    # Parts wait, held apart far from the scene, until their wave is let go just above what
    # has fallen so far: dropped from the top of a tall stack they would strike the pile
    # hard enough to throw parts out of the bin.
    bodies: List[str] = []
    owners: List[int] = []
    drops: List[Tuple[np.ndarray, int]] = []
    centres: List[np.ndarray] = []
    radii: List[float] = []
    lowest: List[float] = []
    for k, (index, entry) in enumerate(groups):
        scatter = entry["scatter"]
        rng = np.random.default_rng(seed if seed is not None else scatter.get("seed", 1))
        centre, radius = _ball_mm(probe_model, mujoco.mj_name2id(probe_model, mujoco.mjtObj.mjOBJ_BODY, f"probe{k}"))
        geom = shapes.geom(entry, f"objects[{index}]")
        for pose, wave in _drop_cells(scatter, int(scatter["count"]), radius, rng):
            waiting = np.eye(4)
            waiting[:3, 3] = [1e6 + 3 * radius * len(bodies), 0, 0]  # mm: apart from each other and the scene
            bodies.append(f'<body {_frame(waiting)}><freejoint/>{geom}</body>')
            owners.append(k)
            drops.append((pose, wave))
            centres.append(centre)
            radii.append(radius)
            lowest.append(float(scatter["min"][2]))
    model = model_of(bodies)
    data = mujoco.MjData(model)
    first = model.nbody - len(bodies)
    address = np.array([model.jnt_qposadr[model.body_jntadr[first + j]] for j in range(len(bodies))])
    speed = np.array([model.jnt_dofadr[model.body_jntadr[first + j]] for j in range(len(bodies))])
    held = data.qpos.copy()
    waves = max(wave for _, wave in drops) + 1
    released = np.zeros(len(bodies), dtype=bool)
    waiting_qpos, released_dofs = np.array([], dtype=int), np.array([], dtype=int)

    def let_go(wave: int) -> None:
        nonlocal waiting_qpos, released_dofs
        # The ball of a part is about its geom's centre, which is placed over the cell.
        tops = [(data.xpos[first + j] + data.xmat[first + j].reshape(3, 3) @ (centres[j] * _MM))[2] / _MM + radii[j]
                for j in np.flatnonzero(released)]
        for j, (pose, at) in enumerate(drops):
            if at != wave:
                continue
            ball = np.array([pose[0, 3], pose[1, 3], max([lowest[j]] + tops) + radii[j] * 1.02])
            data.qpos[address[j]:address[j] + 3] = (ball - pose[:3, :3] @ centres[j]) * _MM
            data.qpos[address[j] + 3:address[j] + 7] = _quat(pose[:3, :3])
            data.qvel[speed[j]:speed[j] + 6] = 0
            released[j] = True
        waiting_qpos = (address[~released, None] + np.arange(7)).ravel()
        released_dofs = (speed[released, None] + np.arange(6)).ravel()
        mujoco.mj_forward(model, data)

    wave, still, waited = 0, 0, 0
    let_go(0)
    for _ in range(int((seconds + _WAVE_SECONDS * waves) / _TIMESTEP)):
        mujoco.mj_step(model, data)
        data.qpos[waiting_qpos] = held[waiting_qpos]  # the waiting stay where they are
        data.qvel[(speed[~released, None] + np.arange(6)).ravel()] = 0
        still = still + 1 if np.abs(data.qvel[released_dofs]).max() < _REST_SPEED else 0
        waited += 1
        last = wave + 1 == waves
        if still * _TIMESTEP >= 0.05 or waited * _TIMESTEP >= (seconds if last else _WAVE_SECONDS):
            if last:
                break
            wave, still, waited = wave + 1, 0, 0
            let_go(wave)
    rest: List[List[Dict[str, Any]]] = [[] for _ in groups]
    for j, owner in enumerate(owners):
        body = first + j
        rotation = data.xmat[body].reshape(3, 3)  # orthonormal: made from a unit quaternion
        rest[owner].append({"position": [float(v) / _MM for v in data.xpos[body]],
                            "rotation": [[float(v) for v in row] for row in rotation]})
    for (index, entry), poses in zip(groups, rest):
        del entry["scatter"]
        entry["poses"] = poses
    return settled
