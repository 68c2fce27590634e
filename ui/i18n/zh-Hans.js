// 简体中文.
I18N_DICTS['zh-Hans'] = {
  zediz: {
    update: { available: '新版本 {ver} 已发布', open: '获取', dismiss: '关闭' },
    picker: {
      title: '选择你的虚拟形象', sub: '选择在房间里代表你的画面，之后随时可以更改。', src_window: '窗口', src_camera: '摄像头', src_image: '图片', src_spout: 'Spout2',
      image_last: '上次的图片', image_other: '其他图片…', spout_none: '未找到 Spout2 发送端', spout_wait: '正在等待发送端… 请启动你的虚拟形象软件', later: '稍后',
      spout_applied: '正在显示 Spout2 发送端 {name}',
    },
    entry: {
      tagline: '以虚拟形象相聚，一起直播', bg_c1_title: '第一种颜色', bg_c2_title: '第二种颜色', dir_v: '纵向', dir_h: '横向', dir_diag_dr: '斜向（往右下）',
      dir_diag_dl: '斜向（往左下）',
    },
    stream: {
      btn: '直播模式', btn_on: '直播模式中', title: '固定舞台，让画布保持干净以便直播', banner: '直播模式下无法编辑舞台，请先关闭直播模式。', release: '关闭',
      howto: '直播模式已开启：请在直播软件中采集直播视图。要再次编辑，请按“关闭”。', help_title: '直播模式的用法', fps: '视图 {fps} fps',
    },
    header: {
      not_joined: '未进入房间', id_btn: '代码', id_btn_title: '复制房间代码', share_title: '复制邀请链接', lock_title: '锁定', compose_btn: '构图',
      compose_title: '固定所有人的布局', roombg_btn: '背景', roombg_title: '房间背景', out_res_label: '输出', out_res_title: '输出分辨率（重启后生效）',
      out_fps_label: '输出 FPS', send_label: '画质', bitrate_title: '发送码率（下次开始时生效）', quality_low: '低 (1.5M)', quality_mid: '标准 (4M)',
      quality_high: '高 (8M)', leave_title: '离开房间', avatar_source_btn: '虚拟形象', avatar_source_title: '选择用来显示你的虚拟形象的画面',
      host_fps_label: 'FPS 上限', host_fps_title: '房间内所有人的发送帧率上限',
    },
    sidebar: {
      edit_frozen_note: '暂时无法编辑（房主正在管理布局，或直播模式已开启）', kick_btn: '移出', preset_name_ph: '预设名称', sel_title: '选中的图层', name_ph: '显示名称',
      mask_title: '形状', autofit: '自动构图', shot_up: '特写', shot_shoulder: '肩部以上', shot_bust: '胸部以上', shot_waist: '腰部以上',
    },
    peers: { you: '你' },
    toast: {
      not_joined: '你还没有进入房间', code_copied: '已复制房间代码 {code}', url_copied: '已复制邀请链接', res_changed: '输出分辨率将在重启后生效',
      out_fps_changed: '已更改输出帧率', layout_reset: '布局已重置', no_camera: '未找到摄像头', no_spout: '还没有 Spout2 发送端。一旦启动，你的形象就会出现。',
      no_clipboard_image: '剪贴板中没有图片', fps_changed: '发送帧率将从下次开始时生效', bitrate_changed: '画质将从下次开始时生效',
    },
    spout: { banner_msg: '要把画布导入 OBS，请安装 OBS 用的 Spout2 插件。', install_btn: '安装', install_fail: '无法安装插件' },
  },
  camcut: { menu: '摄像头（抠除背景）', failed: '背景抠像失败，已关闭' },
  photo: {
    btn: '拍照', timer: '定时', timer_off: '无', timer_3: '3 秒', timer_5: '5 秒', timer_10: '10 秒', all: '所有人', shoot: '拍摄',
    open_dir: '打开文件夹', saved: '已保存 {name}', empty: '还没有可保存的内容', failed: '无法保存照片',
  },
  entry: {
    tagline: '以虚拟形象相聚，一起直播', name_label: '名字', name_ph: '显示名称（最多 20 字）', title_label: '头衔', title_ph: '头衔（最多 30 字）',
    color_label: '颜色', color_hint: '用于你的名牌', bg_label: '名牌背景', bg_enable: '使用背景', bg_grad: '渐变', bg_dir_v: '纵向', bg_dir_h: '横向',
    create_btn: '创建房间', or_divider: '或', code_label: '房间代码', code_ph: '6 位代码', join_btn: '加入', guide_link: '使用指南',
    legal_link: '使用条款', contact_link: '社区',
  },
  reconnect: { heading: '连接已断开，正在重新连接…', btn: '立即重连' },
  room: {
    role_guest: '成员', role_host: '房主', connecting: '连接中…', chroma_label: '背景', chroma_green: '绿色', chroma_blue: '蓝色',
    chroma_magenta: '品红', chroma_none: '无', mode_a: 'A 共享', mode_b: 'B 个人', mode_c: 'C 屏幕共享', show_self: '显示自己', leave: '离开',
    no_source: '无来源', capture: '采集', camera: '摄像头', image: '图片', trim: '裁剪', trim_confirm: '确定', trim_cancel: '取消',
    sensitivity: '语音灵敏度', send_fps: '发送 FPS', peers_heading: '参与者', peers_unit: '人', transfer_btn: '转让房主',
    transfer_confirm: '要把房主转让给 {name} 吗？', kick_now: '立即移出', kick_5min: '移出 5 分钟', kick_forever: '永久移出', lock_open: '🔓 开放',
    lock_locked: '🔒 已锁定', kicked_now: '你已被移出房间', kicked_temp: '你已被移出房间 5 分钟', kicked_session: '你已被移出此房间',
    room_locked_msg: '此房间已锁定',
  },
  charbadge: { title: '角色徽章', pick: '选择图片', paste_fail: '剪贴板中没有图片' },
  guide: {
    snap: '吸附到参考线', hide: '隐藏参考', showing: '布局参考', show: '显示参考', toast_unmatched: '有些位置还没有人，参考图显示了他们的位置',
    image_failed: '还没有预览，已不带图片保存',
  },
  roombg: {
    title: '房间背景', pick: '选择文件', paste: '粘贴', withdraw: '撤回我的背景', none: '无背景', close: '关闭', empty: '还没有人提供背景', selected: '使用中',
    by: '来自 {name}', too_large: '图片太大，即使用最低画质也放不下', toast_offered: '已向房间提供你的背景', video_too_large: '视频超过 8 MB',
    video_too_long: '视频超过 30 秒', video_too_big: '视频超过 1920×1080', video_unreadable: '无法读取视频', crop_title: '裁剪背景', crop_ok: '就用这个',
    crop_cancel: '取消', apply: '就用这个', confirm_title: '新的房间背景', confirm_hint: '房主选择了背景，要显示吗？', confirm_yes: '显示', confirm_no: '暂不',
  },
  roomitem: {
    add: '添加房间道具', you: '你', full: '最多可以放置 {n} 个道具', fail_type: '不能使用这种文件类型', fail_size: '文件太大', fail_side: '图片尺寸太大',
    fail_url: '无法处理图片', fail_decode: '无法读取图片', need_room: '请先进入房间', remove: '移除', remove_item: '移除这个道具', reset_size: '原始大小',
  },
  modeb: {
    preset_title: '个人预设', preset_sel_ph: '选择预设', preset_save: '保存', preset_overwrite: '覆盖', preset_name_prompt: '预设名称',
    preset_delete_confirm: '要删除预设 {name} 吗？',
  },
  camsel: {
    title: '选择摄像头', device_n: '摄像头 {n}', error_default: '无法打开摄像头', error_device: '无法打开摄像头 {name}', hint: '请关闭正在使用摄像头的其他软件',
    vtuber_warn: '你的真实面容将显示在房间里', confirm_q: '要在房间里显示你的摄像头画面吗？', cancel: '取消', ok: '确定',
  },
  modea: {
    layers_title: '图层', manage_title: '布局管理', mode_host: '房主管理', mode_self: '各自布局', reset: '重置', reset_confirm: '要重置所有人的布局吗？',
    tpl_circle: '圆形', tpl_rect169: '16:9', shape_title: '形状', shape_none: '无', shape_circle: '圆形', shape_square: '方形',
    shape_rect169: '16:9', size_label: '大小', gap_label: '间距',
  },
};
